// The Corvane (JMAP) account kind.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_jmap {

quillpost_contracts::provider::AccountKindBehaviour corvane_account_kind();

quillpost_contracts::provider::AccountKindBehaviour corvane_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  kind.kind = quillpost_contracts::model::AccountKind::Corvane;
  kind.store_text = "corvane";
  kind.name = "Corvane";
  kind.drive_endpoint = true;
  kind.marks_not_spam = true;
  kind.several_sending_identities = true;
  kind.sends_for_shared_owner = true;
  kind.transfers_calendar = true;
  kind.sends_invitations = true;
  kind.takes_local_item_changes = true;
  kind.deletes_messages_on_server = true;
  return kind;
}

}  // namespace quillpost_jmap
