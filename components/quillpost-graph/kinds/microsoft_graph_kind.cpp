// The Microsoft Graph account kind: mail and calendars of a Microsoft account through Microsoft Graph.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_graph {

quillpost_contracts::provider::AccountKindBehaviour microsoft_graph_account_kind();

quillpost_contracts::provider::AccountKindBehaviour microsoft_graph_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  kind.kind = quillpost_contracts::model::AccountKind::MicrosoftGraph;
  kind.store_text = "graph";
  kind.name = "MicrosoftGraph";
  kind.credentials = quillpost_contracts::provider::CredentialSource::SignIn;
  kind.moves_within_account_without_import = true;
  kind.listed_size_approximate = true;
  kind.moves_keep_message_id = true;
  kind.reports_own_attachment_list = true;
  kind.reports_own_copy_size = true;
  kind.replays_flag_changes = false;
  kind.answers_from_message_window = false;
  return kind;
}

}  // namespace quillpost_graph
