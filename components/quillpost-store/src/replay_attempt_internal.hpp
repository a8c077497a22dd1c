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

/// Within the caller's write transaction: the server reports `copy`, the server copy the cached message
/// `message_id` maps to, outside Drafts and no longer a draft. When that message is the draft of a send left
/// not confirmed that kept a copy in Sent, the server filed the submitted copy as sent, and the send is
/// reopened as `reopen_delivered_send` does, except that no context holds it: the next claim finishes it.
/// Answers the reopened operation's id, or none (nothing changed). Errors: `Sql`.
std::expected<std::optional<std::int64_t>, StoreError> reopen_send_filed_as_sent(
    Database& db, std::int64_t account, std::int64_t message_id,
    const quillpost_contracts::support::RemoteMessage& copy);

}  // namespace quillpost_store::send_replay
