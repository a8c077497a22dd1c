/*
 * Supplies the base behaviour for stores without shared secrets, and a credential store that keeps
 * its entries in memory and can be told to fail. Each secret operation takes the mutex, asks
 * take_failure first, and touches the map only if no failure was due.
 */
#include "quillpost_core/object/credential_store.hpp"

#include "quillpost_core/object/memory_credential_store.hpp"

namespace quillpost_core {

namespace provider = quillpost_contracts::provider;

bool CredentialStore::shared_secrets_available() const { return false; }

std::expected<std::optional<std::string>, CoreError> CredentialStore::read_shared_secret(std::string_view) {
  return std::optional<std::string>{};
}

// Reading finds nothing and removing succeeds, but storing must report an error, or the caller
// would believe the secret was kept.
std::expected<void, CoreError> CredentialStore::store_shared_secret(std::string_view, std::string_view) {
  return std::unexpected(provider_error_to_core(
      provider::ProviderError{provider::ProviderError::Unsupported{"iCloud Keychain"}}));
}

std::expected<void, CoreError> CredentialStore::remove_shared_secret(std::string_view) { return {}; }

// The caller must hold mutex_. Failed operations count too: after fail_next(2), three reads give
// two errors and one answer, and operations_ grows by 3.
bool MemoryCredentialStore::take_failure() {
  ++operations_;
  if (failures_ == 0) return false;
  --failures_;
  return true;
}

std::expected<void, CoreError> MemoryCredentialStore::store_secret(std::string_view entry,
                                                                   std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (take_failure()) return std::unexpected(protocol_error(texts::kStoreSecretFailed));
  secrets_.insert_or_assign(std::string(entry), std::string(secret));
  return {};
}

std::expected<std::optional<std::string>, CoreError> MemoryCredentialStore::read_secret(
    std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (take_failure()) return std::unexpected(protocol_error(texts::kReadSecretFailed));
  auto found = secrets_.find(entry);
  if (found == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

// Removing an entry that does not exist succeeds.
std::expected<void, CoreError> MemoryCredentialStore::remove_secret(std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (take_failure()) return std::unexpected(protocol_error(texts::kRemoveSecretFailed));
  if (auto found = secrets_.find(entry); found != secrets_.end()) secrets_.erase(found);
  return {};
}

// Replaces the number of failures still due instead of adding to it, so 0 cancels them.
void MemoryCredentialStore::fail_next(std::size_t operations) {
  std::lock_guard lock(mutex_);
  failures_ = operations;
}

std::map<std::string, std::string, std::less<>> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

std::size_t MemoryCredentialStore::operation_count() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

}  // namespace quillpost_core
