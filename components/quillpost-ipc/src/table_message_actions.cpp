// The entries of the message search, flag, delete, import, export, part and move commands, in the table's
// order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_core/mail/attachments/attachments.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_core/mail/views/invitation.hpp"
#include "quillpost_core/mail/views/message_detail.hpp"
#include "quillpost_core/mail/views/message_query.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "whole_body.hpp"

namespace quillpost_ipc::commands {

// Binds the commands that act on messages: search, flags, deletion, import, export, parts, move
// and copy. Most take a list of message ids, while the three part commands take one message id
// with one part_id or a list of them. Categories and follow-up go through unsupported and have no
// body function.
std::span<const CommandEntry> table_message_actions() {
  using namespace entry_types;
  namespace support = quillpost_contracts::support;
  using quillpost_core::attachments::PartPath;
  using quillpost_core::attachments::SavePartsResult;
  using quillpost_core::views::MessagePage;
  // messages.move answers with an optional Job but messages.copy with a plain one, so a caller of
  // move must allow for an answer without a job. messages.set_categories has three Ids arguments
  // in a row, and only the order of "ids", "add" and "remove" tells them apart.
  static constexpr CommandEntry entries[] = {
      with_core<&messages_search, MessagePage, Str, OptId>("messages.search", "query", "scope"),
      with_core<&messages_set_flags, Nothing, Ids, support::FlagsPatch>("messages.set_flags", "ids", "patch"),
      with_core<&messages_mark_not_junk, Nothing, Ids>("messages.mark_not_junk", "ids"),
      with_core<&messages_delete, Nothing, Ids, bool>("messages.delete", "ids", "permanent"),
      with_core<&messages_import_files, Job, Strs, Id>("messages.import_files", "paths", "folder_id"),
      with_core<&messages_export_eml, Job, Ids, Str>("messages.export_eml", "ids", "dir"),
      with_core<&messages_part, PartPath, Id, Str>("messages.part", "id", "part_id"),
      with_core<&messages_open_part, Nothing, Id, Str>("messages.open_part", "id", "part_id"),
      with_core<&messages_save_parts, SavePartsResult, Id, Strs, Str>("messages.save_parts", "id", "part_ids",
                                                                      "dir"),
      unsupported<Nothing, Ids, Ids, Ids>("messages.set_categories", "ids", "add", "remove"),
      unsupported<Nothing, Ids, OptStr, OptBool>("messages.set_followup", "ids", "due", "done"),
      with_core<&messages_move, std::optional<Job>, Ids, Id>("messages.move", "ids", "target_folder_id"),
      with_core<&messages_copy, Job, Ids, Id>("messages.copy", "ids", "target_folder_id"),
  };
  // The span carries its length, thirteen, so no end marker is needed in the array.
  return entries;
}

}  // namespace quillpost_ipc::commands
