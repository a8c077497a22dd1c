// The entries of the configuration, settings, contact and file drive commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/calendar/calendar_records.hpp"
#include "quillpost_core/configuration_exchange.hpp"
#include "quillpost_core/drive/drive_records.hpp"

namespace quillpost_ipc::commands {

std::span<const CommandEntry> table_contacts() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  namespace support = quillpost_contracts::support;
  using quillpost_core::configuration::ConfigurationStatus;
  using quillpost_core::contacts::ContactDraft;
  using quillpost_core::drive::DriveLinkStatus;
  using quillpost_core::drive::DriveNode;
  using quillpost_core::drive::DriveRecentFolder;
  using quillpost_core::drive::DriveSpace;
  static constexpr CommandEntry entries[] = {
      // configuration and settings
      with_core<&settings_get, Json>("settings.get"),
      with_core<&settings_set, Nothing, Json>("settings.set", "patch"),
      with_core<&configuration_status, ConfigurationStatus>("configuration.status"),
      with_core<&configuration_configure, ConfigurationStatus, bool, OptStr>("configuration.configure",
                                                                             "enabled", "directory"),
      with_core<&configuration_sync_now, Nothing>("configuration.sync_now"),

      // address books and contacts
      with_core<&addressbooks_list, std::vector<model::AddressBook>>("addressbooks.list"),
      with_core<&contacts_list, std::vector<model::Contact>, OptIds, OptStr, U32, U32>(
          "contacts.list", "ab_ids", "query", "offset", "limit"),
      with_core<&contacts_get, model::Contact, Id>("contacts.get", "id"),
      with_core<&contacts_upsert, model::Contact, ContactDraft>("contacts.upsert", "contact"),
      with_core<&contacts_delete, Nothing, Id, Fp>("contacts.delete", "id", "expected_revision"),
      with_core<&contacts_directory_search, std::vector<support::DirectoryEntry>, Id, Str>(
          "contacts.directory_search", "account_id", "q"),
      unsupported<Job, Ids, Id>("contacts.move", "ids", "target_ab_id"),
      unsupported<Job, Ids, Id>("contacts.copy", "ids", "target_ab_id"),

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
  return entries;
}

}  // namespace quillpost_ipc::commands
