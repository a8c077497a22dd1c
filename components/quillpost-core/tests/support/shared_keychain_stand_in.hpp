#pragma once
// A credential store with a keychain shared between devices, in memory: the local entries of this device
// and one shared set of entries that two stand-ins can hold together (two devices of one user). Shared
// entries can be made to fail one by one, and a hook runs before every shared read.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "quillpost_core/object/credential_store.hpp"

namespace quillpost_core::testing {

class SharedKeychainStandIn final : public CredentialStore {
 public:
  /// The shared entries, held by every device of the user.
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> entries;
    /// Entry names whose shared read, write or removal fails.
    std::set<std::string, std::less<>> failing;
    std::vector<std::string> removals;
  };

  explicit SharedKeychainStandIn(std::shared_ptr<Shared> shared = std::make_shared<Shared>(),
                                 bool available = true)
      : shared_(std::move(shared)), available_(available) {}

  std::expected<void, CoreError> store_secret(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++local_operations_;
    local_.insert_or_assign(std::string(entry), std::string(secret));
    return {};
  }
  std::expected<std::optional<std::string>, CoreError> read_secret(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    ++local_operations_;
    if (failing_local_reads_ > 0) {
      --failing_local_reads_;
      return std::unexpected(protocol_error(texts::kReadSecretFailed));
    }
    auto found = local_.find(entry);
    if (found == local_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
  }
  std::expected<void, CoreError> remove_secret(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    ++local_operations_;
    if (auto found = local_.find(entry); found != local_.end()) local_.erase(found);
    return {};
  }

  bool shared_secrets_available() const override { return available_; }
  std::expected<std::optional<std::string>, CoreError> read_shared_secret(std::string_view entry) override {
    if (before_shared_read) before_shared_read(std::string(entry));
    std::lock_guard lock(shared_->mutex);
    ++shared_operations_;
    if (shared_->failing.contains(entry)) return std::unexpected(protocol_error("Shared keychain locked"));
    auto found = shared_->entries.find(entry);
    if (found == shared_->entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
  }
  std::expected<void, CoreError> store_shared_secret(std::string_view entry,
                                                     std::string_view secret) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_operations_;
    if (shared_->failing.contains(entry)) return std::unexpected(protocol_error("Shared keychain locked"));
    shared_->entries.insert_or_assign(std::string(entry), std::string(secret));
    return {};
  }
  std::expected<void, CoreError> remove_shared_secret(std::string_view entry) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_operations_;
    shared_->removals.emplace_back(entry);
    if (shared_->failing.contains(entry)) return std::unexpected(protocol_error("Shared keychain locked"));
    if (auto found = shared_->entries.find(entry); found != shared_->entries.end())
      shared_->entries.erase(found);
    return {};
  }

  std::map<std::string, std::string, std::less<>> local_entries() const {
    std::lock_guard lock(mutex_);
    return local_;
  }
  std::map<std::string, std::string, std::less<>> shared_entries() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->entries;
  }
  void put_shared(const std::string& entry, const std::string& secret) {
    std::lock_guard lock(shared_->mutex);
    shared_->entries.insert_or_assign(entry, secret);
  }
  void fail_shared(const std::string& entry) {
    std::lock_guard lock(shared_->mutex);
    shared_->failing.insert(entry);
  }
  std::vector<std::string> shared_removals() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->removals;
  }
  void fail_next_local_reads(int count) {
    std::lock_guard lock(mutex_);
    failing_local_reads_ = count;
  }
  std::size_t local_operations() const {
    std::lock_guard lock(mutex_);
    return local_operations_;
  }
  std::size_t shared_operations() const {
    std::lock_guard lock(shared_->mutex);
    return shared_operations_;
  }

  /// Runs on the blocking pool before every shared read, with the entry name.
  std::function<void(const std::string&)> before_shared_read;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> local_;
  int failing_local_reads_ = 0;
  std::size_t local_operations_ = 0;
  std::size_t shared_operations_ = 0;
  std::shared_ptr<Shared> shared_;
  bool available_ = true;
};

}  // namespace quillpost_core::testing
