// The entries of the configuration, settings and contact commands, in the table's order.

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

// Puts settings, configuration exchange, address books and contacts into one constant table. Reads
// and writes sit side by side: settings.set takes a Json patch, and contacts.upsert takes a
// ContactDraft but answers with a full model::Contact. Moving and copying contacts state their
// shape through unsupported and have no body function.
std::span<const CommandEntry> table_contacts() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  namespace support = quillpost_contracts::support;
  using quillpost_core::configuration::ConfigurationStatus;
  using quillpost_core::contacts::ContactDraft;
  // contacts.list has four arguments, and the last two are both U32, so swapping "offset" and
  // "limit" would leave the types matching and the meaning wrong. contacts.delete carries an
  // expected_revision of type Fp, not the U32 or I64 that drafts and notes use for theirs.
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
  };
  // A new entry above changes the span's length without any edit here.
  return entries;
}

}  // namespace quillpost_ipc::commands
