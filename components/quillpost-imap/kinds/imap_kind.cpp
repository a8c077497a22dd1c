// The IMAP account kind: mail over IMAP, sent over SMTP.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_imap {

quillpost_contracts::provider::AccountKindBehaviour imap_account_kind();

quillpost_contracts::provider::AccountKindBehaviour imap_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  namespace support = quillpost_contracts::support;
  kind.kind = quillpost_contracts::model::AccountKind::Imap;
  kind.store_text = "imap";
  kind.name = "Imap";
  kind.host_keys = {support::kEndpointImapHost, support::kEndpointSmtpHost};
  kind.plain_endpoints = {{support::kEndpointImapUrl, "imap"}, {support::kEndpointSmtpUrl, "smtp"}};
  kind.sends_for_shared_owner = true;
  // A send leaves the server draft it was prepared from; once the send is confirmed that draft is discarded.
  kind.sends_from_server_draft = true;
  // A rename or trash moves a whole subtree, which the server has to agree to before the replay runs.
  kind.replays_folder_changes = true;
  kind.empties_trash_on_server = true;
  kind.queues_folder_tree_changes = true;
  kind.pending_actions_block_folder_changes = true;
  kind.deletes_messages_on_server = true;
  // Folder listings of large mailboxes give long tokens (the UIDs a folder holds).
  kind.sync_token_limit = 8388608;
  return kind;
}

}  // namespace quillpost_imap
