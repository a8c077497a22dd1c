// The CalDAV account kind: calendars (and the task lists and address books of the same server) over DAV,
// no mail.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_dav {

quillpost_contracts::provider::AccountKindBehaviour caldav_account_kind();

quillpost_contracts::provider::AccountKindBehaviour caldav_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  kind.kind = quillpost_contracts::model::AccountKind::CalDav;
  kind.store_text = "caldav";
  kind.name = "CalDav";
  kind.transfers_mail = false;
  kind.transfers_calendar = true;
  kind.takes_local_item_changes = true;
  kind.mail_downloaded_from_server = false;
  kind.has_mail = false;
  kind.writes_mail = false;
  kind.files_mail = false;
  kind.replays_flag_changes = false;
  return kind;
}

}  // namespace quillpost_dav
