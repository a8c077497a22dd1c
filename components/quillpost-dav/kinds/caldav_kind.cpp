// The CalDAV account kind: calendars over DAV, no mail. Its appointments are read from the server and
// copied or moved with transfers; they are not edited on this device.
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
  kind.mail_downloaded_from_server = false;
  kind.has_mail = false;
  kind.writes_mail = false;
  kind.files_mail = false;
  kind.replays_flag_changes = false;
  return kind;
}

}  // namespace quillpost_dav
