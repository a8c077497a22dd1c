#pragma once

#include <cstdint>
#include <expected>
#include <vector>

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
std::expected<std::vector<std::int64_t>, StoreError> queue_permanent_deletion(const Store& store,
                                                                             const std::vector<std::int64_t>& ids);

}  // namespace quillpost_store
