#pragma once
// The status of one account as the sync engine publishes it, and how its failures read and wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_platform/watch.hpp"
#include "quillpost_sync/sync_error.hpp"

namespace quillpost_sync::actor {

inline constexpr std::string_view kModule = "quillpost_sync::actor";

/// Download figures of an account: the provider's byte counter and the rate between two samples.
struct TransferStatus {
  std::uint64_t received_bytes = 0;
  double bytes_per_second = 0;

  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
  friend constexpr auto describe(std::type_identity<TransferStatus>) {
    namespace r = quillpost_contracts::reflect;
    using T = TransferStatus;
    return r::record<T>({"TransferStatus", kModule}, r::field("received_bytes", &T::received_bytes),
                        r::field("bytes_per_second", &T::bytes_per_second));
  }
};

/// Where an account's sync stands. The interface receives the names as written here, as text.
enum class SyncState : std::uint8_t { connecting, syncing, idle, backoff, auth_required, error };

constexpr auto describe(std::type_identity<SyncState>) {
  return quillpost_contracts::reflect::text_enumeration<SyncState>(
      {"SyncState", kModule}, {"connecting", "syncing", "idle", "backoff", "auth_required", "error"});
}

/// The name the interface receives ("auth_required", ...).
std::string_view state_name(SyncState state);

/// One account's status.
struct SyncStatus {
  quillpost_contracts::identity::LocalId account_id;
  SyncState state = SyncState::connecting;
  std::optional<std::string> detail;
  std::optional<double> progress;
  std::optional<TransferStatus> transfer;
  std::optional<std::vector<std::string>> warnings;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
  friend constexpr auto describe(std::type_identity<SyncStatus>) {
    namespace r = quillpost_contracts::reflect;
    using S = SyncStatus;
    return r::record<S>({"SyncStatus", kModule}, r::field("account_id", &S::account_id),
                        r::field("state", &S::state), r::field("detail", &S::detail),
                        r::field("progress", &S::progress),
                        r::field("transfer", &S::transfer, r::kDefaultWhenMissing | r::kOmittedWhenAbsent),
                        r::field("warnings", &S::warnings, r::kDefaultWhenMissing | r::kOmittedWhenAbsent));
  }
};

using StatusSender = quillpost_platform::WatchSender<SyncStatus>;
using StatusReceiver = quillpost_platform::WatchReceiver<SyncStatus>;

inline constexpr SyncState kConnecting = SyncState::connecting;
inline constexpr SyncState kSyncing = SyncState::syncing;
inline constexpr SyncState kIdle = SyncState::idle;
inline constexpr SyncState kBackoff = SyncState::backoff;
inline constexpr SyncState kAuthRequired = SyncState::auth_required;
inline constexpr SyncState kError = SyncState::error;

/// A status with only the account, the state and the detail.
SyncStatus make_status(quillpost_contracts::identity::LocalId account, SyncState state,
                       std::optional<std::string> detail = std::nullopt);

/// Sets `state` and `detail`, clears `progress`, keeps `transfer` and `warnings`; wakes receivers.
void publish_status(StatusSender& status, SyncState state, std::optional<std::string> detail);

/// The warning of a mail step whose server could not give `count` messages (0: none).
std::optional<std::string> mail_warning(std::uint64_t count);
/// Puts the mail warning for `count` unreadable messages at the end of `warnings`, replacing the one a
/// pass before set, or removes it when `count` is 0; keeps the other warnings and the state.
void publish_mail_warning(StatusSender& status, std::uint64_t count);
/// Sets `warnings` to the slots that hold a text (contacts, calendar, tasks), or to none.
void publish_warnings(StatusSender& status, const std::optional<std::string>& contacts,
                      const std::optional<std::string>& calendar, const std::optional<std::string>& tasks);

/// The text shown as a status detail for an error.
std::string describe_sync_error(const SyncError& error);

/// The display text of a store error as the sync engine shows it.
std::string describe_store_error(const quillpost_store::StoreError& error);

/// The wait before the next attempt after `failures` failures counted so far, or none when the
/// error is not retried on a schedule.
std::optional<std::chrono::milliseconds> retry_delay(const SyncError& error, std::uint64_t failures);

/// True for a store error that means the database was busy (pool time-out, SQLITE_BUSY).
bool is_database_wait(const SyncError& error);

}  // namespace quillpost_sync::actor

namespace quillpost_sync {

/// Turns the result of a contacts, calendar or tasks step into a warning: none on success, the
/// label, ": " and the error's text for most errors; throttling and a busy store or account stay
/// errors (returned in the second member).
struct StepWarning {
  std::optional<std::string> warning;
  std::optional<SyncError> fatal;
};
StepWarning step_warning(std::string_view label, const std::optional<SyncError>& failure);

}  // namespace quillpost_sync
