#pragma once
// A credential store in memory, for tests and for tools that must not touch the desktop keychain.

#include <cstddef>
#include <map>
#include <mutex>

#include "quillpost_core/object/credential_store.hpp"

namespace quillpost_core {

/// Keeps secrets in a map guarded by a mutex. `fail_next(n)` makes the next n operations fail with the
/// operation's keychain failure, as a locked or unreachable keychain would.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<void, CoreError> store_secret(std::string_view entry, std::string_view secret) override;
  std::expected<std::optional<std::string>, CoreError> read_secret(std::string_view entry) override;
  std::expected<void, CoreError> remove_secret(std::string_view entry) override;

  void fail_next(std::size_t operations);
  /// Every entry name and secret, for checks in tests.
  std::map<std::string, std::string, std::less<>> entries() const;
  std::size_t operation_count() const;

 private:
  bool take_failure();

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
  std::size_t failures_ = 0;
  std::size_t operations_ = 0;
};

}  // namespace quillpost_core
