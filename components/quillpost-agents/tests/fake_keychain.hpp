/*
 * Keeps secrets in a map and lets a test steer how storing, reading and removing behave. These
 * three calls first pass through hold(), then look at the failure flags, then lock the mutex for
 * the map, so a held call obeys the flags as they stand after its release. A test that needs a
 * call in progress uses block(), starts the call, waits with wait_until_entered() and ends with
 * release().
 */
#pragma once
// A keychain for tests of the agent commands and the token vault.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "quillpost_core/object/credential_store.hpp"

namespace quillpost_agents {

using quillpost_core::CoreError;

// A keychain in memory that can fail every call, or hold every call until released (an unlock prompt
// nobody answers).
class FakeKeychain final : public quillpost_core::CredentialStore {
 public:
  std::expected<void, CoreError> store_secret(std::string_view entry, std::string_view secret) override {
    hold();
    if (failing)
      return std::unexpected(
          quillpost_core::protocol_error("Could not store credentials in the OS keychain"));
    std::lock_guard lock(mutex_);
    entries_[std::string(entry)] = std::string(secret);
    return {};
  }
  std::expected<std::optional<std::string>, CoreError> read_secret(std::string_view entry) override {
    hold();
    if (failing)
      return std::unexpected(
          quillpost_core::protocol_error("Could not read credentials from the OS keychain"));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(entry));
    // An unknown entry is a success without a value, not an error.
    if (it == entries_.end()) return std::optional<std::string>{};
    return it->second;
  }
  std::expected<void, CoreError> remove_secret(std::string_view entry) override {
    hold();
    if (failing || failing_removal)
      return std::unexpected(
          quillpost_core::protocol_error("Could not remove credentials from the OS keychain"));
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(entry));
    return {};
  }

  void block() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    blocked_ = false;
    // Wakes every held call, as well as a test that waits for an entry.
    changed_.notify_all();
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    // The count does not go down, so this returns at once if some call has entered earlier, even
    // one that has already finished.
    changed_.wait(lock, [this] { return entered_ > 0; });
  }
  // Like put() and entries(), this goes straight to the map, so a test can use it while calls are
  // held or set to fail.
  void erase(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
  }
  void put(const std::string& entry, const std::string& secret) {
    std::lock_guard lock(mutex_);
    entries_[entry] = secret;
  }
  std::map<std::string, std::string> entries() {
    // The map is copied under the lock, so the caller can examine it while other threads go on
    // changing the original.
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // Atomic because the calls read it without holding the mutex.
  std::atomic<bool> failing{false};
  /// Only removals fail.
  std::atomic<bool> failing_removal{false};

 private:
  // Gives up the mutex on return. The callers lock it again themselves, which would deadlock if it
  // were still held, as std::mutex is not recursive.
  void hold() {
    std::unique_lock lock(mutex_);
    // Counted and announced before the wait, or wait_until_entered() would not notice a call that
    // is being held.
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !blocked_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> entries_;
  bool blocked_ = false;
  int entered_ = 0;
};

}  // namespace quillpost_agents
