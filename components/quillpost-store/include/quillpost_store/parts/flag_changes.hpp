#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Applies a flag change to 1..256 messages in one write transaction: every message is checked
/// before anything is written, the folder totals follow the changed messages, and for every
/// account other than Local Folders one "SetFlags" journal row records the server messages and
/// the managed drafts it touched. Answers the affected accounts in ascending order.
/// Errors: `Invalid` "Select between 1 and 256 messages", "Message has no server mapping", "Use
/// the draft send or discard operation" (a draft without a server copy, or a change that would
/// clear a managed draft's draft flag or mark it deleted); `NotFound` (also for an account being
/// removed); `Conflict` "Message is being transferred; cancel its job or wait for completion";
/// `Sql`, the writer's.
std::expected<std::vector<std::int64_t>, StoreError> apply_flag_changes(
    const Store& store, const std::vector<std::int64_t>& messages,
    const quillpost_contracts::support::FlagsPatch& patch);

}  // namespace quillpost_store
