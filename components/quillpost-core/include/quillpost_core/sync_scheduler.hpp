#pragma once
// The seam between the core and the sync scheduler: what the core asks of it and nothing more.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_core/core_error.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core {
struct CoreServices;
}

namespace quillpost_core::scheduler {

/// Keeps the per-account sync state and sessions. The core hands accounts to it (a first sync, a sync
/// after a local change, a reconnect after new credentials) and takes them away when they are removed.
/// Calls never block on the network: they record the request and wake the account's supervisor.
class SyncScheduler {
 public:
  virtual ~SyncScheduler() = default;

  /// Counts one more sync request for the account (with `reconnect`, also asks for a fresh connection)
  /// and wakes its supervisor, starting one when the account has none. Errors: "Protocol" "Sync
  /// scheduler unavailable".
  virtual std::expected<void, CoreError> schedule_account_sync(const quillpost_store::Store& store,
                                                               const CoreServices& services,
                                                               quillpost_contracts::identity::LocalId account,
                                                               bool reconnect) = 0;
  /// Stops the account's supervisor and drops its entry; an unknown account succeeds.
  virtual std::expected<void, CoreError> forget_account(quillpost_contracts::identity::LocalId account) = 0;
  /// As `forget_account`, and answers only once the account's task has ended: a pass inside a store
  /// step finishes that step first. Default: `forget_account` (a scheduler without tasks of its own).
  virtual boost::asio::awaitable<std::expected<void, CoreError>> stop_account(
      quillpost_contracts::identity::LocalId account);
  /// The live session of a connected account (state "idle" or "syncing"), none otherwise.
  virtual std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  account_session(quillpost_contracts::identity::LocalId account) = 0;
};

/// A scheduler that only records what it was asked, until the sync engine takes its place. Tests read
/// the record and can make the next calls fail.
class RecordingSyncScheduler final : public SyncScheduler {
 public:
  struct Request {
    std::int64_t account = 0;
    bool reconnect = false;
    friend bool operator==(const Request&, const Request&) = default;
  };

  std::expected<void, CoreError> schedule_account_sync(const quillpost_store::Store& store,
                                                       const CoreServices& services,
                                                       quillpost_contracts::identity::LocalId account,
                                                       bool reconnect) override;
  std::expected<void, CoreError> forget_account(quillpost_contracts::identity::LocalId account) override;
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> account_session(
      quillpost_contracts::identity::LocalId account) override;

  std::vector<Request> requests() const;
  std::vector<std::int64_t> forgotten() const;
  void clear();
  /// The next `count` calls of schedule_account_sync fail with "Sync scheduler unavailable".
  void fail_next_schedules(std::size_t count);
  /// Makes `account_session` answer this provider for the account (nullptr: not connected).
  void set_session(quillpost_contracts::identity::LocalId account,
                   std::shared_ptr<quillpost_contracts::provider::AccountProvider> session);

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::int64_t> forgotten_;
  std::size_t failures_ = 0;
  std::map<std::int64_t, std::shared_ptr<quillpost_contracts::provider::AccountProvider>> sessions_;
};

}  // namespace quillpost_core::scheduler
