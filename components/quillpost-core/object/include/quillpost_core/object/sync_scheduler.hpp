#pragma once
// The seam between the core and the sync scheduler: what the core asks of it and nothing more.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core {
struct CoreServices;
}

namespace quillpost_core::scheduler {

/// One account's sync state as the scheduler published it ("connecting", "syncing", "idle", ...).
struct AccountStateChange {
  quillpost_contracts::identity::LocalId account;
  std::string state;
  friend bool operator==(const AccountStateChange&, const AccountStateChange&) = default;
};

/// The account states published from the moment of subscribing, for work that waits for an account to
/// come back (a paused transfer). One receive at a time; the feed must outlive a waiting `next`.
class AccountStateFeed {
 public:
  virtual ~AccountStateFeed() = default;
  /// Waits for the next state. Errors: `Lagged` (states were missed; the feed goes on), `Closed` (the
  /// scheduler is gone), `Cancelled`.
  virtual boost::asio::awaitable<std::expected<AccountStateChange, quillpost_platform::RecvError>> next() = 0;
  /// The next state already published, none when nothing is waiting or the feed has ended.
  virtual std::optional<AccountStateChange> try_next() = 0;
};

/// A feed over a broadcast of the scheduler's own status type, mapped to account and state name.
template <class Status, class Map>
class BroadcastStateFeed final : public AccountStateFeed {
 public:
  BroadcastStateFeed(quillpost_platform::BroadcastReceiver<Status> receiver, Map map)
      : receiver_(std::move(receiver)), map_(std::move(map)) {}
  boost::asio::awaitable<std::expected<AccountStateChange, quillpost_platform::RecvError>> next() override {
    QP_CO_LET(auto got, receiver_.recv());
    co_return map_(got);
  }
  std::optional<AccountStateChange> try_next() override {
    for (;;) {
      auto got = receiver_.try_recv();
      if (got) return map_(*got);
      if (got.error().kind != quillpost_platform::RecvError::Kind::Lagged) return std::nullopt;
    }
  }

 private:
  quillpost_platform::BroadcastReceiver<Status> receiver_;
  Map map_;
};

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
  /// Stops every account's work and answers once all of it has ended, as `stop_account` does for one (the
  /// program closing). Default: nothing (a scheduler without tasks of its own).
  virtual boost::asio::awaitable<void> stop_all();
  /// The live session of a connected account (state "idle" or "syncing"), none otherwise.
  virtual std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
  account_session(quillpost_contracts::identity::LocalId account) = 0;
  /// The account states published from now on; none when this scheduler publishes none (the default).
  virtual std::unique_ptr<AccountStateFeed> subscribe_account_states();
  /// The current state of every account the scheduler knows, in its order. Default: no account known.
  virtual std::expected<std::vector<AccountStateChange>, CoreError> account_states();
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
  /// The next `count` calls of account_session fail with "Account session unavailable", as a session
  /// lock left broken does.
  void fail_next_sessions(std::size_t count);
  /// Makes `account_session` answer this provider for the account (nullptr: not connected).
  void set_session(quillpost_contracts::identity::LocalId account,
                   std::shared_ptr<quillpost_contracts::provider::AccountProvider> session);
  /// From now on `subscribe_account_states` answers feeds that `publish_state` writes to (until then it
  /// answers none, as a scheduler without states does).
  void offer_account_states();
  /// Publishes an account state to the feeds (none before `offer_account_states`) and keeps it as the
  /// account's current state for `account_states`.
  void publish_state(quillpost_contracts::identity::LocalId account, std::string state);
  std::unique_ptr<AccountStateFeed> subscribe_account_states() override;
  /// The last state given to `publish_state` of each account, by account id.
  std::expected<std::vector<AccountStateChange>, CoreError> account_states() override;

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::int64_t> forgotten_;
  std::size_t failures_ = 0;
  std::size_t session_failures_ = 0;
  std::map<std::int64_t, std::shared_ptr<quillpost_contracts::provider::AccountProvider>> sessions_;
  std::optional<quillpost_platform::BroadcastSender<AccountStateChange>> states_;
  std::map<std::int64_t, AccountStateChange> current_states_;
};

}  // namespace quillpost_core::scheduler
