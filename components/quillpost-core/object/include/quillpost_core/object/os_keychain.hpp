#pragma once
// The desktop keychain: the Secret Service on the session bus, through libsecret.

#include <functional>
#include <memory>

#include "quillpost_core/object/credential_store.hpp"

namespace quillpost_core {

/// Secrets filed under the service "quillpost" and the entry name in the user's default keychain
/// collection. The connection to the Secret Service is set up once per process, on first use; its outcome,
/// success or failure, is kept for the life of the process, so a keychain that could not be reached at the
/// first use fails every later call too.
class OsKeychain final : public CredentialStore {
 public:
  /// Connects to the Secret Service; true when it is reachable. Tests replace it to play a keychain that
  /// cannot be reached; such a keychain keeps its own outcome instead of the process's.
  using Connector = std::function<bool()>;

  OsKeychain();
  explicit OsKeychain(Connector connector);

  std::expected<void, CoreError> store_secret(std::string_view entry, std::string_view secret) override;
  std::expected<std::optional<std::string>, CoreError> read_secret(std::string_view entry) override;
  std::expected<void, CoreError> remove_secret(std::string_view entry) override;

 private:
  struct Setup;
  bool set_up() const;

  std::shared_ptr<Setup> setup_;
};

}  // namespace quillpost_core
