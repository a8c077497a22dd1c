#pragma once
// Notes: the interface keeps the note records, but notes synchronised with a server are not offered yet.
// Every operation answers the same refusal without reading or writing anything.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::notes {

/// The text of the refusal, after "Not supported: ".
inline constexpr std::string_view kNotesUnavailable = quillpost_contracts::model::kNotesUnavailableFeature;

/// "Unsupported", "Not supported: Server-synchronized notes are not available yet", not retryable.
CoreError list_notes(std::optional<quillpost_contracts::identity::LocalId> account);
CoreError get_note(std::string_view id);
CoreError note_versions(std::string_view id);
CoreError upsert_note(const quillpost_contracts::model::NoteDraft& draft);
CoreError delete_note(std::string_view id, std::int64_t expected_revision);

}  // namespace quillpost_core::notes
