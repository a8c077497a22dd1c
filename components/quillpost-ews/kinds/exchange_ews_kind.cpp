// The Exchange (EWS) account kind.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_ews {

quillpost_contracts::provider::AccountKindBehaviour exchange_ews_account_kind();

quillpost_contracts::provider::AccountKindBehaviour exchange_ews_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  kind.kind = quillpost_contracts::model::AccountKind::ExchangeEws;
  kind.store_text = "ews";
  kind.name = "ExchangeEws";
  kind.keeps_sync_tokens_after_upload = true;
  kind.listed_size_approximate = true;
  kind.reports_own_copy_size = true;
  kind.reports_own_attachment_list = true;
  kind.empties_trash_on_server = true;
  kind.transfers_calendar = true;
  kind.sends_invitations = true;
  kind.exports_appointments_anew = true;
  kind.imports_drop_meeting_properties = true;
  kind.takes_local_item_changes = true;
  kind.queues_folder_tree_changes = true;
  kind.deletes_messages_on_server = true;
  kind.keeps_sync_tokens_after_deletion = true;
  kind.flag_changes_ignore_revision = true;
  kind.items_named_in_collections = false;
  return kind;
}

}  // namespace quillpost_ews
