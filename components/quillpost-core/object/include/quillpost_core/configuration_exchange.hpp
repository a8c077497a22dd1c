#pragma once
// The configuration exchange between the user's devices, as the interface sees it. The exchange runs only
// in a core with background workers and a shared folder; this program opens none, so every core reports
// it unsupported, refuses to switch it on or to run it, and only switches a stored exchange off.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/core.hpp"
#include "quillpost_core/core_error.hpp"

namespace quillpost_core::configuration {

/// The state of the configuration exchange between the user's devices.
struct ConfigurationStatus {
  bool configuration_sync_available = false;
  bool enabled = false;
  std::optional<std::string> directory;
  std::optional<std::string> suggested_directory;
  std::string state;
  /// Seconds since 1970-01-01 00:00 UTC.
  std::optional<std::int64_t> last_exchange_at;
  std::optional<std::string> detail;
  std::uint32_t pending_removals = 0;
  bool credential_sync_available = false;
  std::optional<std::string> credential_sync_detail;

  friend bool operator==(const ConfigurationStatus&, const ConfigurationStatus&) = default;
  friend constexpr auto describe(std::type_identity<ConfigurationStatus>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = ConfigurationStatus;
    return reflect::record<R>(
        {"ConfigurationStatus", "quillpost_core::configuration"},
        reflect::field("configuration_sync_available", &R::configuration_sync_available),
        reflect::field("enabled", &R::enabled), reflect::field("directory", &R::directory),
        reflect::field("suggested_directory", &R::suggested_directory), reflect::field("state", &R::state),
        reflect::field("last_exchange_at", &R::last_exchange_at), reflect::field("detail", &R::detail),
        reflect::field("pending_removals", &R::pending_removals),
        reflect::field("credential_sync_available", &R::credential_sync_available),
        reflect::field("credential_sync_detail", &R::credential_sync_detail));
  }
};

/// The text under the exchange's state on this platform.
inline constexpr std::string_view kStoredOnThisDevice =
    "Accounts and settings are stored on this device. Add accounts separately on your other devices.";

/// The exchange's state: unavailable, off, nothing exchanged; touches no store.
ConfigurationStatus configuration_status(const Core& core);

/// The refusal of switching the exchange on, choosing its folder or running it now: "Unsupported"
/// "Not supported: iCloud configuration synchronization on this platform", not retryable.
CoreError configuration_unsupported();

/// One exchange round through the shared folder of the stored exchange state. A core without background
/// workers (this program) refuses with `configuration_unsupported()` and touches nothing; otherwise the
/// round runs on the blocking pool under the lifecycle lock and records its outcome in the stored state.
/// Errors: that refusal, "Application lifecycle unavailable", "Configuration file worker stopped", the
/// round's own failures.
boost::asio::awaitable<std::expected<void, CoreError>> exchange_configuration_round(Core core);

/// Switches a stored exchange off (one storage task); an exchange that is off stays as it is.
/// Errors: "Storage worker stopped", the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> disable_configuration_exchange(Core core);

}  // namespace quillpost_core::configuration
