/*
 * Answers each notes call, whether it would read or change something, with the same
 * unsupported-provider error made by unavailable(). The arguments are ignored and no storage is
 * touched, so callers receive an error value directly, not an expected result.
 */
#include "quillpost_core/calendars/notes/notes_service.hpp"

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_core::notes {

namespace {

CoreError unavailable() {
  return provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(kNotesUnavailable));
}

}  // namespace

CoreError list_notes(std::optional<quillpost_contracts::identity::LocalId>) { return unavailable(); }
CoreError get_note(std::string_view) { return unavailable(); }
CoreError note_versions(std::string_view) { return unavailable(); }
CoreError upsert_note(const quillpost_contracts::model::NoteDraft&) { return unavailable(); }
CoreError delete_note(std::string_view, std::int64_t) { return unavailable(); }

}  // namespace quillpost_core::notes
