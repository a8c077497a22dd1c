#pragma once
// Ending a claimed replay attempt, shared by every completion of the outbound journal, and the reopening
// of a send the server shows delivered.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::send_replay {

/// Ends the in-flight attempt `op` of the account's operation: "done", or "failed" with `error`. When the
/// row is no longer exactly that in-flight attempt it fails with `when_changed` (a `Conflict` naming the
/// operation) and changes nothing.
std::expected<void, StoreError> settle_attempt(Database& db, std::int64_t account,
                                               const ActiveReplayOperation& op, bool failed,
                                               std::optional<std::string_view> error,
                                               StoreError when_changed);

}  // namespace quillpost_store::send_replay
