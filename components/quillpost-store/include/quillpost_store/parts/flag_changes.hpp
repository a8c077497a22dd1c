#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Applies a flag change to 1..256 messages in one write transaction, each message once in ascending
/// id order: every message is checked before anything is written, a message that already carries the
/// flags is left alone, the folder totals follow the changed messages, and with `record` for every
/// account other than Local Folders one "SetFlags" journal row records the server messages and the
/// managed drafts it changed. Answers the accounts whose messages changed, in ascending order.
/// Errors: `Invalid` "Select between 1 and 256 messages"; `NotFound`; `Conflict` "Message is being
/// transferred; cancel its job or wait for completion" (with `record`), the draft checks of
/// `ensure_draft_editable` for a managed draft, "Use the draft send or discard operation" (a change that
/// would clear a managed draft's draft flag or mark it deleted), "Message has no server mapping", "This
/// account is being removed" (a change to replay); `Sql`, the writer's.
std::expected<std::vector<std::int64_t>, StoreError> apply_flag_changes(
    const Store& store, const std::vector<std::int64_t>& messages,
    const quillpost_contracts::support::FlagsPatch& patch, bool record = true);

}  // namespace quillpost_store
