#pragma once
// The two background workers of the configuration exchange: the exchange worker, which runs one exchange
// round after another, and the credential retry worker, which looks for passwords that arrived through the
// shared keychain for accounts still waiting for one. They run only in a core opened with background
// workers; the desktop program opens none, so here they never start and every wake-up does nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core::configuration {

/// The idle period of both workers.
inline constexpr std::chrono::seconds kWorkerPeriod{10};

/// Credential texts of the configuration status.
inline constexpr std::string_view kKeychainUnavailableDetail =
    "iCloud Keychain could not be accessed. Unlock this device and enable Passwords & Keychain in iCloud "
    "settings. Quillpost will retry automatically; local sign-ins are retained.";
inline constexpr std::string_view kSignInWaitingDetail =
    "Account settings have arrived, but a saved sign-in is not yet available from iCloud Keychain. Keep your "
    "devices unlocked and enable Passwords & Keychain in iCloud settings. Quillpost checks again "
    "automatically.";

/// Writes the credential text of the configuration status (JSON null without one); blocking.
std::expected<void, quillpost_store::StoreError> set_credential_detail(const quillpost_store::Store& store,
                                                                       std::optional<std::string> text);
std::expected<void, quillpost_store::StoreError> clear_credential_detail(const quillpost_store::Store& store);
/// The credential text, none when nothing is to be shown; blocking.
std::expected<std::optional<std::string>, quillpost_store::StoreError> read_credential_detail(
    const quillpost_store::Store& store);

/// The running workers. Cancelling a token stops its worker at its next wait (a round or cycle under way
/// finishes first); the program never does, tests do.
struct ConfigurationWorkers {
  quillpost_platform::CancellationToken credential_retry;
  quillpost_platform::CancellationToken exchange;
};

/// Starts the credential retry worker and then the exchange worker on `executor`, each with its own copy of
/// the core and the period of 10 seconds; none (and nothing started) without background workers. Call once.
std::optional<ConfigurationWorkers> start_configuration_workers(const Core& core,
                                                                boost::asio::any_io_executor executor);

/// One exchange round as the exchange worker runs it; its outcome is recorded by the round itself.
using ExchangeRound = std::function<boost::asio::awaitable<void>(Core)>;

/// The exchange worker: a round at once, then after each round a wake-up of the credential retry and a
/// wait for the period or a wake-up through `configuration_wake`, until `stop` is cancelled.
boost::asio::awaitable<void> configuration_exchange_loop(Core core,
                                                         quillpost_platform::Clock::Duration period,
                                                         quillpost_platform::CancellationToken stop);
/// The same with another round (tests count and hold rounds with it).
boost::asio::awaitable<void> run_exchange_worker(Core core, quillpost_platform::Clock::Duration period,
                                                 quillpost_platform::CancellationToken stop,
                                                 ExchangeRound round);

/// One cycle of the credential retry: without a shared keychain it does nothing; otherwise it runs the
/// account step for every password account, removes the shared sign-ins of accounts deleted elsewhere,
/// writes the credential detail and reconnects the accounts that were offered a new password. Failures are
/// dropped (the detail tells the user).
boost::asio::awaitable<void> credential_retry_cycle(Core core);

/// The credential retry worker: a cycle, then a wait for the period or a wake-up through `credential_wake`,
/// until `stop` is cancelled.
boost::asio::awaitable<void> credential_retry_loop(Core core, quillpost_platform::Clock::Duration period,
                                                   quillpost_platform::CancellationToken stop);

}  // namespace quillpost_core::configuration
