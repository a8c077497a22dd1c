// The entries of the note, automatic reply, profile and rule commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"
#include "quillpost_ipc/sync_status.hpp"

namespace quillpost_ipc::commands {

// Covers notes, automatic replies, account profiles, rules and quick steps in one constant table.
// The first three groups are bound through with_core, and the seven rule and quick step entries
// through unsupported, without a body function. The five profile commands all answer with
// AccountProfileState, so each change also returns the state.
std::span<const CommandEntry> table_organizer() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  namespace support = quillpost_contracts::support;
  // Notes are identified by a Str and not by the Id type used for accounts and profiles, and
  // notes.delete pairs that string with an I64 expected_revision. rules.run_now takes two Id
  // values, the rule first and the folder second, which the types alone cannot tell apart.
  static constexpr CommandEntry entries[] = {
      // notes
      with_core<&notes_list, std::vector<model::Note>, OptId>("notes.list", "account_id"),
      with_core<&notes_get, model::Note, Str>("notes.get", "id"),
      with_core<&notes_versions, std::vector<model::NoteVersion>, Str>("notes.versions", "id"),
      with_core<&notes_upsert, model::Note, model::NoteDraft>("notes.upsert", "draft"),
      with_core<&notes_delete, Nothing, Str, I64>("notes.delete", "id", "expected_revision"),

      // automatic replies
      with_core<&oof_get, support::OofSettings, Id>("oof.get", "account_id"),
      with_core<&oof_set, Nothing, Id, support::OofSettings>("oof.set", "account_id", "settings"),

      // account profiles
      with_core<&profiles_get, model::AccountProfileState>("profiles.get"),
      with_core<&profiles_reorder, model::AccountProfileState, Ids>("profiles.reorder", "ids"),
      with_core<&profiles_save, model::AccountProfileState, model::AccountProfileInput>("profiles.save",
                                                                                        "input"),
      with_core<&profiles_select, model::AccountProfileState, OptId>("profiles.select", "id"),
      with_core<&profiles_delete, model::AccountProfileState, Id>("profiles.delete", "id"),

      // rules and quick steps
      unsupported<std::vector<Json>, Id>("rules.list", "account_id"),
      unsupported<Nothing, Json>("rules.save", "rule"),
      unsupported<Nothing, Id>("rules.delete", "id"),
      unsupported<Nothing, Id, Id>("rules.run_now", "rule_id", "folder_id"),
      unsupported<std::vector<Json>>("quicksteps.list"),
      unsupported<Nothing, Json>("quicksteps.save", "qs"),
      unsupported<Nothing, Id, Ids>("quicksteps.run", "qs_id", "message_ids"),
  };
  // The span covers all nineteen entries, whichever wrapper made them.
  return entries;
}

}  // namespace quillpost_ipc::commands
