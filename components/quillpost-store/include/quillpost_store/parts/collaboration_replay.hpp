#pragma once

#include <expected>
#include <optional>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/store_error.hpp"

// Recording the server's answer to a replayed event, contact or task change held in a replay
// context (claimed by `send_replay::claim_next_local_op`).
namespace quillpost_store {

/// Records the server's receipt of the active collaboration change in one immediate write
/// transaction: an upsert stores the receipt's identity on the item (a task also in its data),
/// a deletion removes the item; the operation's own blob reference is given back, the row is
/// done, the slot is emptied and one change notice of the item's scope is sent. `receipt` is
/// required for an upsert and must be absent for a deletion. On failure nothing changes and the
/// slot keeps the operation. Errors: `Conflict` "No active collaboration change", "Collaboration
/// replay source changed", "Collaboration attempt changed"; `Invalid` "Not a collaboration
/// change", "Invalid collaboration receipt", "Invalid collaboration replay target"; `Json`;
/// `Sql`, the writer's.
std::expected<void, StoreError> complete_collaboration_change(
    send_replay::ReplayContext& context,
    const std::optional<quillpost_contracts::identity::RemoteRef>& receipt);

/// The server refused the active change because the item changed there: the row fails with
/// "Collaboration revision conflict; local content retained", the item and the blob references
/// stay, the slot is emptied. Errors: as `complete_collaboration_change` for the slot checks,
/// `Conflict` "Collaboration attempt changed", `Sql`, the writer's.
std::expected<void, StoreError> fail_collaboration_change(send_replay::ReplayContext& context);

}  // namespace quillpost_store
