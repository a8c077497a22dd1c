// The Local Folders account kind: mail, calendars and contacts kept only in this device's store.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_local {

quillpost_contracts::provider::AccountKindBehaviour local_folders_account_kind();

quillpost_contracts::provider::AccountKindBehaviour local_folders_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  kind.kind = quillpost_contracts::model::AccountKind::Local;
  kind.store_text = "local";
  kind.name = "Local";
  kind.built_in = true;
  kind.syncs_with_server = false;
  kind.credentials = quillpost_contracts::provider::CredentialSource::None;
  kind.retries_shared_sign_in = false;
  kind.mail_kept_locally = true;
  kind.offered_for_compose = false;
  kind.composes_on_mobile = false;
  kind.drafts_kept_locally = true;
  kind.transfers_calendar = true;
  kind.appointments_kept_locally = true;
  // Mail with import, any keywords and a folder tree, calendars in iCalendar and contacts; nothing that
  // needs a server (push, server search, scheduling, availability, directory). No keyword or size limit.
  quillpost_contracts::provider::CapabilitySet offered;
  offered.mail = true;
  offered.mail_import = true;
  offered.arbitrary_keywords = true;
  offered.folder_hierarchy = true;
  offered.calendar = true;
  offered.calendar_ical_native = true;
  offered.contacts = true;
  kind.fixed_capabilities = offered;
  kind.takes_local_item_changes = true;
  kind.mail_downloaded_from_server = false;
  kind.writes_mail = false;
  return kind;
}

}  // namespace quillpost_local
