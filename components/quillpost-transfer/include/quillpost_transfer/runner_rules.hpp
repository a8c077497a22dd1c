#pragma once
// What the runner of a mail transfer decides on its own: whether a job may start, how large a message
// may be, how long to wait before another attempt and what becomes of an item or the job after a failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_transfer/transfer_error.hpp"

namespace quillpost_transfer {

/// The largest message the engine stages, imports or reads back (100 MiB).
inline constexpr std::uint64_t kContentCeiling = 104'857'600;
/// An item whose attempt count reaches this after a network or throttling failure pauses its job.
inline constexpr std::uint32_t kAttemptsBeforePause = 5;
/// The wait while an account's outbound lock is held elsewhere or its outbound changes are pending.
inline constexpr std::chrono::milliseconds kOutboundWait{250};
/// The longest single sleep of a retry wait, so that a pause or cancel is seen within about a second.
inline constexpr std::chrono::milliseconds kLongestSleep{1000};
/// Most items, and most bytes by their recorded sizes (a larger single item goes alone), placed into a
/// server destination by one import call.
inline constexpr std::size_t kImportBatchItems = 64;
inline constexpr std::uint64_t kImportBatchBytes = 33'554'432;
/// A wait the monotonic clock can still count from now on without overflowing (a hundred years); a
/// throttling answer asking for more waits this long.
inline constexpr std::chrono::milliseconds kLongestCountableWait{std::chrono::hours(24 * 365 * 100)};

/// User texts of the failure classes.
inline constexpr std::string_view kAuthText =
    "Account authentication or permission is required. Transfer progress is retained.";
inline constexpr std::string_view kUnavailableText =
    "The account is temporarily unavailable. Verified copies and transfer progress are retained.";
inline constexpr std::string_view kNotFoundText =
    "A source or destination item could not be found. No unverified source was removed.";
inline constexpr std::string_view kConflictText =
    "The message or destination changed during transfer. The original was retained; refresh and retry.";
inline constexpr std::string_view kTooLargeText =
    "Message exceeds the destination size limit. Source mail was retained.";
inline constexpr std::string_view kIncompleteText =
    "The destination returned incomplete message data. The original was retained; retry the transfer.";
inline constexpr std::string_view kDiffersText =
    "The destination copy differs from the original message. The original was retained.";
inline constexpr std::string_view kUnverifiedText =
    "The transfer could not be verified. No unverified source was removed.";

/// One side of a transfer as the start checks see it. A side without a provider (Local Folders, kept by
/// the store itself) has no capabilities to ask and always takes part.
struct TransferSide {
  quillpost_contracts::model::AccountKind kind = quillpost_contracts::model::AccountKind::Imap;
  /// None for a side the store keeps itself.
  std::optional<quillpost_contracts::provider::CapabilitySet> capabilities;
  /// Whether the side's provider offers a mail interface (ignored without capabilities).
  bool has_mail = true;
};

/// The checks before a run touches any message, in this order: a move out of a source whose kind's record
/// says `read_only_mail_source` is refused ("Read-only sources require Copy"); the source must have `mail`
/// and, when the run imports at the destination, the destination `mail_import` ("Mail import/export"); both
/// must offer a mail interface ("Mail transfer"). Each refusal is the provider failure `Unsupported`.
std::expected<void, TransferError> check_transfer_start(bool move, bool imports, const TransferSide& source,
                                                        const TransferSide& target);

/// One sleep of a retry wait with `left` still to wait: the time left, or `kLongestSleep` when that is
/// shorter.
std::chrono::steady_clock::duration retry_sleep(std::chrono::steady_clock::duration left);

/// The largest message the destination takes: its `max_message_size` when below the engine's ceiling,
/// else the ceiling.
std::uint64_t transfer_size_limit(std::optional<std::uint64_t> max_message_size);

/// The accounts whose outbound locks a transfer holds: the distinct source and target, ascending.
std::vector<std::int64_t> outbound_accounts(std::int64_t source, std::int64_t target);

/// The wait after the `attempts`-th network failure of an item: 5 s, 15 s, 60 s, then 300 s.
std::chrono::seconds network_retry_delay(std::uint32_t attempts);

/// What the runner does after an item's attempt failed.
enum class FailureAction : std::uint8_t {
  /// Wait `wait`, then try the item again.
  Retry,
  /// Pause the job with `text` as its reason and end the run.
  Pause,
  /// Fail the item with `text`, then go on with the next.
  FailItem,
};

struct FailureClass {
  FailureAction action = FailureAction::FailItem;
  std::chrono::milliseconds wait{0};
  std::string_view text;
  friend bool operator==(const FailureClass&, const FailureClass&) = default;
};

/// The class of a failure after the item's `attempts`-th attempt: sign-in or permission failures pause
/// the job; network and throttling failures are retried (after `network_retry_delay`, or the server's
/// delay however long) until the count reaches `kAttemptsBeforePause`, then pause; every other
/// failure fails the item with `transfer_failure_text`.
FailureClass classify_failure(const TransferError& error, std::uint32_t attempts);

/// The fixed user text of a failure: one per provider kind with a text of its own (`Auth`,
/// `Network`/`Throttled`, `NotFound`, `Conflict` and the store's conflict, `TooLarge`, the destination
/// size and fingerprint mismatches), and the general "could not be verified" text for the rest.
std::string_view transfer_failure_text(const TransferError& error);

}  // namespace quillpost_transfer
