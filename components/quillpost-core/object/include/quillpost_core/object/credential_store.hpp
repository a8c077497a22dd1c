#pragma once
// The keychain interface through which the core keeps secrets (account passwords, sign-in grants).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core {

/// The service name under which every secret of the program is filed.
inline constexpr std::string_view kKeychainService = "quillpost";

/// Secrets by entry name, in the desktop keychain (or, in tests, in memory). Every operation blocks
/// (a keychain round trip may wait for the user to unlock it): call them from the blocking pool only.
/// Implementations are shared between threads.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  /// Writes or replaces the secret. Errors: "Protocol" "Could not store credentials in the OS keychain".
  virtual std::expected<void, CoreError> store_secret(std::string_view entry, std::string_view secret) = 0;
  /// The secret, none when there is no such entry. Errors: "Protocol" "Could not read credentials from the
  /// OS keychain".
  virtual std::expected<std::optional<std::string>, CoreError> read_secret(std::string_view entry) = 0;
  /// Deletes the entry; a missing entry counts as removed. Errors: "Protocol" "Could not remove
  /// credentials from the OS keychain".
  virtual std::expected<void, CoreError> remove_secret(std::string_view entry) = 0;

  // A keychain shared between the user's devices. The desktop keychain is not shared, so the defaults
  // answer: not available, nothing stored, removal succeeds, storing is unsupported.
  virtual bool shared_secrets_available() const;
  virtual std::expected<std::optional<std::string>, CoreError> read_shared_secret(std::string_view entry);
  /// Errors: "Unsupported" "Not supported: iCloud Keychain".
  virtual std::expected<void, CoreError> store_shared_secret(std::string_view entry, std::string_view secret);
  virtual std::expected<void, CoreError> remove_shared_secret(std::string_view entry);
};

}  // namespace quillpost_core
