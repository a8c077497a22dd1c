// The Gmail account kind: labels shown as folders, signed in through Google.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_gmail {

quillpost_contracts::provider::AccountKindBehaviour gmail_account_kind();

quillpost_contracts::provider::AccountKindBehaviour gmail_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  kind.kind = quillpost_contracts::model::AccountKind::Gmail;
  kind.store_text = "gmail";
  kind.name = "Gmail";
  kind.credentials = quillpost_contracts::provider::CredentialSource::SignIn;
  kind.retries_shared_sign_in = false;
  kind.delivery_receipts = false;
  kind.listed_size_approximate = true;
  kind.moves_keep_message_id = true;
  kind.reports_own_attachment_list = true;
  kind.import_adds_trace_line = true;
  kind.labels_as_folders = true;
  kind.deletion_needs_permission = true;
  kind.empties_trash_on_server = true;
  kind.trash_emptying_note =
      "All messages in Google’s Trash are included, even mail outside your offline history. The Trash "
      "folder stays.";
  kind.sends_invitations = true;
  kind.takes_local_item_changes = true;
  kind.pending_actions_block_folder_changes = true;
  kind.deletes_messages_on_server = true;
  kind.deletes_permanently_only_in_trash = true;
  kind.items_named_in_collections = false;
  kind.tasks_in_simple_form = true;
  return kind;
}

}  // namespace quillpost_gmail
