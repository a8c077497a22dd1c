#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Queues the permanent deletion of 1..256 server messages: per account one "Delete" journal
/// row whose payload is the array of the messages' server references (no revisions), every row
/// of the account with such a server id hidden through `pending_purge`, and the folder totals
/// moved with the hidden rows. Answers the accounts in ascending order; any refusal writes
/// nothing. Errors: `Invalid` "Select between 1 and 256 messages", "Message has not reached the
/// server"; `Conflict` "Draft is queued for sending or discard and cannot be edited", "Message
/// is being transferred; cancel its job or wait for completion"; `Unsupported` "Delete managed
/// drafts from the composer", "Remote deletion provider"; `Forbidden` (a Gmail message in no
/// trash folder); `NotFound`; `Sql`, the writer's.
std::expected<std::vector<std::int64_t>, StoreError> queue_permanent_deletion(
    const Store& store, const std::vector<std::int64_t>& ids);

/// The `last_error` of a permanent deletion the server refused.
inline constexpr char kDeletionRejectedText[] =
    "Server rejected permanent deletion. Local messages retained.";

/// Records the server's answer to the active permanent deletion or draft discard in one
/// immediate write transaction and empties the slot. Confirmed: the marked messages (or the
/// discarded draft, with its search entry, its thread when left empty and its blob reference)
/// are deleted and the row is done. Rejected (`rejected` true): the row fails with
/// `kDeletionRejectedText`, the marks (or the draft's discarded mark) are removed and the
/// account's folders resynchronise from scratch. Confirmed deletions on other than Exchange
/// accounts clear the folder sync tokens too. On failure nothing changes and the slot keeps the
/// operation. Errors: `Conflict` "No deletion active", "Deletion attempt changed", "Discarded
/// draft changed owner", "Draft search terms are missing", "Search terms missing during trash
/// emptying"; the managed draft's; `Sql`, the writer's.
std::expected<void, StoreError> complete_permanent_deletion(send_replay::ReplayContext& context,
                                                            bool rejected);

}  // namespace quillpost_store
