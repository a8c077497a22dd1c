#pragma once
// The registry of guided-setup attempts: cancelling, committing and one-time use of attempt identifiers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/notify.hpp"

namespace quillpost_core::account_setup {

enum class AttemptState : std::uint8_t { Running = 0, Cancelled = 1, Committed = 2, Finished = 3 };

/// One registry per Core. At most 256 entries; cancelled and finished entries go 300 s after their last
/// change, removed whenever begin, cancel or commit locks the registry. Finished ones go too (a setup that
/// failed or saved its account), or 256 failed setups would refuse every further one until a restart.
class SetupAttemptRegistry {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  SetupAttemptRegistry();
  explicit SetupAttemptRegistry(Now now);

  /// Held by a running setup; ending it (destruction) marks the attempt finished unless it was cancelled.
  class Guard {
   public:
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();
    const std::string& id() const { return id_; }
    /// Woken when the attempt is cancelled.
    quillpost_platform::Notify& cancelled_signal() const { return *signal_; }

   private:
    friend class SetupAttemptRegistry;
    Guard(SetupAttemptRegistry* registry, std::string id, std::shared_ptr<quillpost_platform::Notify> signal);
    SetupAttemptRegistry* registry_;
    std::string id_;
    std::shared_ptr<quillpost_platform::Notify> signal_;
  };

  /// Errors: "Protocol" "Invalid account setup attempt" (not 8 to 80 bytes of ASCII letters, digits, "-"
  /// and "_"); "Cancelled" "Account setup cancelled. No account was saved." (cancelled already);
  /// "Protocol" "Account setup attempt already used"; "Protocol" "Too many account setup attempts. Try
  /// again shortly.".
  std::expected<Guard, CoreError> begin(const std::string& id);
  /// True when the attempt is now cancelled (a running or unknown attempt), false for one that was
  /// committed or finished. Errors: as `begin` for the identifier and the entry count.
  std::expected<bool, CoreError> cancel(const std::string& id);
  /// Running becomes committed; any other state fails with "Cancelled".
  std::expected<void, CoreError> commit(const Guard& guard);

  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stamp;
    std::shared_ptr<quillpost_platform::Notify> signal;
    AttemptState state = AttemptState::Running;
  };
  void expire_locked();
  void end(const std::string& id);

  Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

/// "Cancelled" "Account setup cancelled. No account was saved.", not retryable.
CoreError setup_cancelled_error();

}  // namespace quillpost_core::account_setup
