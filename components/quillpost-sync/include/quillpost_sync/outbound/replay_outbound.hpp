#pragma once
// Replay of an account's local changes to its server, one operation at a time in recorded order.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::outbound {

/// Most failed attempts of one local operation before it is set aside as failed.
inline constexpr std::uint32_t kMaxReplayAttempts = 5;

/// Shown when a change that kept failing on the server was set aside so that later changes, sends
/// and mail synchronisation can go on.
inline constexpr std::string_view kSetAsideText =
    "A local change could not be applied on the server and was set aside. Later changes and mail "
    "synchronization continue.";

inline constexpr std::string_view kFlagConflictText =
    "An older mail change conflicted with the server. Server flags were restored.";
inline constexpr std::string_view kFlagMissingText =
    "Some mail changes could not be applied because messages no longer exist on the server.";
inline constexpr std::string_view kFlagForbiddenText =
    "The server did not permit a mail change. Server flags were restored.";
inline constexpr std::string_view kFlagUnsupportedText =
    "The server does not support a requested mail change. Server flags were restored.";

inline constexpr std::string_view kDeletionRejectedText =
    "The server rejected permanent deletion. "
    "Local messages were retained; other mail synchronization can continue.";
inline constexpr std::string_view kGmailDeletionRejectedText =
    "Gmail rejected permanent deletion or a selected message is no longer in Trash. Local messages were "
    "retained; "
    "synchronize and retry.";
inline constexpr std::string_view kFolderActionRejectedText =
    "The server rejected the folder action. System folders and folders without deletion permission cannot be "
    "deleted. The local view was restored.";
inline constexpr std::string_view kCollaborationConflictText =
    "Calendar, contact or task conflict: local changes were retained. Mail synchronization can continue; "
    "conflict "
    "resolution is required.";

/// Whether an error belongs to the operation rather than to the connection: the server refused
/// this very change (not found, conflict, refused permission, unsupported, too large, protocol).
/// Network failures count only when the server otherwise answers (`server_answers`).
bool is_operation_failure(const SyncError& error, bool server_answers);

/// Replays at most `batch` (1 to 100) of the account's operations. Answers how many were handled;
/// a count equal to `batch` means more may wait. Errors: Store Invalid "Invalid outbound batch size",
/// Provider (an unmapped server answer; the operation stays in flight), Store, WorkerStopped, and
/// Notice after the store settled an operation with a message for the user.
boost::asio::awaitable<std::expected<std::uint32_t, SyncError>> replay_outbound(
    SyncEnvironment env, quillpost_store::Store store, std::int64_t account,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, std::uint32_t batch);

}  // namespace quillpost_sync::outbound
