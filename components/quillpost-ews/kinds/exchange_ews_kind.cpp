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
  // Exchange refuses a sign-in for reasons the user can act on: the URL, the sign-in name (which may not be
  // the mailbox address) and the server's authentication policy.
  kind.refused_sign_in_advice =
      "Exchange did not accept the sign-in. Check the exact EWS URL and use DOMAIN\\username or your "
      "Exchange "
      "sign-in address, which can differ from your mailbox email. If these work on another computer, run the "
      "Windows EWS diagnostic to check authentication policy and transport support.";
  kind.keeps_sync_tokens_after_upload = true;
  kind.listed_size_approximate = true;
  kind.reports_own_copy_size = true;
  kind.reports_own_attachment_list = true;
  kind.empties_trash_on_server = true;
  kind.trash_emptying_note =
      "Deleted Items itself stays. Contents disappear here immediately and are removed from Exchange during "
      "synchronization, including mail outside your offline history. Items added before the server processes "
      "the request are also removed.";
  kind.transfers_calendar = true;
  kind.sends_invitations = true;
  kind.exports_appointments_anew = true;
  kind.imports_drop_meeting_properties = true;
  kind.takes_local_item_changes = true;
  kind.queues_folder_tree_changes = true;
  kind.folder_to_trash_note =
      "Exchange checks system folders and deletion permissions before moving anything. If it refuses the "
      "request, the folder stays in its original location.";
  kind.deletes_messages_on_server = true;
  kind.keeps_sync_tokens_after_deletion = true;
  kind.flag_changes_ignore_revision = true;
  kind.items_named_in_collections = false;
  return kind;
}

}  // namespace quillpost_ews
