// The entries of the file drive commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"
#include "quillpost_core/drive/drive_records.hpp"
#include "quillpost_core/object/configuration_exchange.hpp"

namespace quillpost_ipc::commands {

// Binds the file drive commands, from linking an account to browsing, searching, saving, attaching
// and sharing. Each of the twelve takes the account id as its first argument. The four commands
// that read or change the link answer with DriveLinkStatus, and saving messages answers with a
// Job.
std::span<const CommandEntry> table_drive() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using quillpost_core::drive::DriveLinkStatus;
  using quillpost_core::drive::DriveNode;
  using quillpost_core::drive::DriveRecentFolder;
  using quillpost_core::drive::DriveSpace;
  // drive.children answers with a pair of the nodes and an optional string, and takes an optional
  // page_token of the same type. The name "node" does not always mean the same type:
  // drive.attach_copy takes a whole DriveNode, while drive.create_link and drive.open_item take a
  // string.
  static constexpr CommandEntry entries[] = {
      // file drive
      with_core<&drive_status, DriveLinkStatus, Id>("drive.status", "account"),
      with_core<&drive_start_link, DriveLinkStatus, Id>("drive.start_link", "account"),
      with_core<&drive_unlink, DriveLinkStatus, Id>("drive.unlink", "account"),
      with_core<&drive_set_url, DriveLinkStatus, Id, Str>("drive.set_url", "account", "url"),
      with_core<&drive_recent_folders, std::vector<DriveRecentFolder>, Id>("drive.recent_folders", "account"),
      with_core<&drive_spaces, std::vector<DriveSpace>, Id>("drive.spaces", "account"),
      with_core<&drive_children, Pair<std::vector<DriveNode>, OptStr>, Id, Str, OptStr>(
          "drive.children", "account", "folder", "page_token"),
      with_core<&drive_search, std::vector<DriveNode>, Id, Str>("drive.search", "account", "query"),
      with_core<&drive_save_messages, Job, Id, Ids, Str>("drive.save_messages", "account", "ids", "folder"),
      with_core<&drive_attach_copy, model::Draft, Id, DriveNode, Id>("drive.attach_copy", "account", "node",
                                                                     "draft"),
      with_core<&drive_create_link, Str, Id, Str, U8>("drive.create_link", "account", "node", "days"),
      with_core<&drive_open_item, Nothing, Id, Str>("drive.open_item", "account", "node"),
  };
  // The caller must treat the entries as read-only, which the const element type enforces.
  return entries;
}

}  // namespace quillpost_ipc::commands
