#pragma once
// The configuration exchange between the user's devices: its rounds, its state as the interface sees it,
// and switching it. The exchange runs only in a core with background workers and a shared folder; the
// desktop program opens its core without them, so there the exchange is reported unsupported and only a
// stored exchange can be switched off.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/store.hpp"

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

/// The text under the exchange's state where the exchange is not offered.
inline constexpr std::string_view kStoredOnThisDevice =
    "Accounts and settings are stored on this device. Add accounts separately on your other devices.";

/// The exchange's state. A core without background workers answers at once, without reading the store:
/// unavailable, off, "unsupported", nothing pending. Otherwise one storage task reads the stored exchange
/// state, counts the accounts other devices removed that still exist here, asks the keychain whether it is
/// shared between devices and reads the credential text. Errors: "Storage worker stopped", the converted
/// store errors.
boost::asio::awaitable<std::expected<ConfigurationStatus, CoreError>> configuration_status(Core core);

/// The refusal of switching the exchange on, choosing its folder or running it where it is not offered:
/// "Unsupported" "Not supported: iCloud configuration synchronization on this platform", not retryable.
CoreError configuration_unsupported();

/// The cloud drive's folder where the platform has one to offer; none here, where the folder comes only
/// from the user's choice. Blocking.
std::optional<std::filesystem::path> locate_cloud_folder();

/// One exchange round through the folder of the stored exchange state. A core without background workers
/// refuses with `configuration_unsupported()` and touches nothing; a round that finds another one running
/// (the core's exchange lock held) succeeds at once. Otherwise it reads every device's file, applies the
/// merge and stops the synchronisation of the accounts removed elsewhere under the lifecycle lock (the
/// file work runs outside it), starts those removals one by one (each under the lock, each taking the
/// account from the scheduler again and waking the clean-up), publishes this device's file and records the
/// outcome in the stored state: "ready", "waiting" for a busy store or files still downloading, "error"
/// with the failure's text. A round that fails before it wrote "syncing" leaves the state as it was.
/// Errors: that refusal, "iCloud discovery worker stopped", "Configuration file worker stopped", "Storage
/// worker stopped", the round's own failures (the last refused removal among them).
boost::asio::awaitable<std::expected<void, CoreError>> exchange_configuration_round(Core core);

/// Switches a stored exchange off (one storage task); an exchange that is off stays as it is.
/// Errors: "Storage worker stopped", the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> disable_configuration_exchange(Core core);

/// Switches the exchange on or off where the platform offers it, blocking. Switching off without a folder
/// only switches off. Otherwise the folder (the given one, else the stored one) must be an absolute path
/// of an existing directory (links followed); its canonical path is stored, also when switching off.
/// Every switch starts a new generation, so a round under way can no longer record its results.
/// Errors ("Protocol", not retryable): "Enable iCloud Drive and choose its folder first", "Choose an
/// existing iCloud Drive folder", "The selected folder is unavailable", "The selected folder path is not
/// valid Unicode"; the converted store errors.
std::expected<void, CoreError> configure_configuration_exchange(const quillpost_store::Store& store,
                                                                bool enabled,
                                                                std::optional<std::string> directory);

}  // namespace quillpost_core::configuration
