#pragma once
// The desktop keychain: the Secret Service on the session bus, through libsecret.

#include <functional>
#include <memory>
#include <mutex>

#include "quillpost_core/object/credential_store.hpp"

namespace quillpost_core {

/// Secrets filed under the service "quillpost" and the entry name in the user's default keychain
/// collection. The connection to the Secret Service is made on first use and kept once it works; a
/// keychain that is not ready yet (the daemon still starting, no session bus yet) fails that one call and
/// is tried again on the next one, so a slow login never leaves the process without passwords.
class OsKeychain final : public CredentialStore {
 public:
  /// Connects to the Secret Service; true when it is reachable. Tests replace it to play a keychain that
  /// becomes ready late.
  using Connector = std::function<bool()>;

  OsKeychain();
  explicit OsKeychain(Connector connector);

  std::expected<void, CoreError> store_secret(std::string_view entry, std::string_view secret) override;
  std::expected<std::optional<std::string>, CoreError> read_secret(std::string_view entry) override;
  std::expected<void, CoreError> remove_secret(std::string_view entry) override;

  /// Whether a connection has been made (and is kept).
  bool connected() const;

 private:
  bool ensure_connected();

  Connector connector_;
  mutable std::mutex mutex_;
  bool connected_ = false;
};

}  // namespace quillpost_core
