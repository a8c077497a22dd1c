#pragma once
// The core's sync scheduler as the sync engine implements it: one entry and one supervisor task per
// scheduled account, and the broadcast of every account status.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/semaphore.hpp"
#include "quillpost_platform/watch.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_sync/task_handle.hpp"

namespace quillpost_core::scheduler {

using quillpost_sync::actor::SyncStatus;

/// At most four accounts connect to their servers at a time.
quillpost_platform::Semaphore& connect_permits();

/// Shared by an account's scheduler entry and its supervisor.
struct AccountControl {
  quillpost_platform::Notify wake;
  std::atomic<std::uint64_t> requests{0};
  std::mutex session_mutex;
  std::weak_ptr<quillpost_contracts::provider::AccountProvider> session;
  std::atomic<bool> reconnect{false};
  /// Whether the latest actor's task has ended (under `session_mutex`); empty before the first.
  std::function<bool()> actor_finished;
};

/// What connecting an account yields to its supervisor.
struct ConnectedAccount {
  quillpost_contracts::support::AccountSettings settings;
  std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider;
  quillpost_contracts::support::Credentials credentials;
};

/// The two ends an account's statuses go out through.
struct StatusPublication {
  quillpost_platform::WatchSender<SyncStatus>* status = nullptr;
  quillpost_platform::BroadcastSender<SyncStatus>* events = nullptr;
};

/// The stored account status of a sync state: "idle"/"syncing" connected, "auth_required", "error"
/// with the detail (empty without one), anything else offline.
quillpost_contracts::model::AccountStatus stored_status_of(const SyncStatus& status);

/// Stores the status when its stored form changed (a busy database is retried after 100, 250, 500,
/// then every 1000 ms), then publishes it into the account's channel and onto the broadcast. A failed
/// store write publishes "error" "Could not persist account status" instead. Never fails.
boost::asio::awaitable<void> persist_account_status(quillpost_sync::SyncEnvironment env, SyncStatus status,
                                                    quillpost_store::Store store,
                                                    StatusPublication publication);

/// Builds the live session of a stored account: its settings, its provider and its credentials
/// (publishing a "connecting" notice when the credentials take longer than 10 seconds). Errors: the
/// converted store errors, "Protocol" "Account storage worker stopped", for an account added by a browser
/// sign-in whose provider context was lost on the blocking pool "Protocol" with its kind's
/// `provider_context_stopped_text`, the factory's, the credential load's.
boost::asio::awaitable<std::expected<ConnectedAccount, CoreError>> connect_account(
    quillpost_sync::SyncEnvironment env, quillpost_store::Store store,
    quillpost_contracts::identity::LocalId account, CoreServices services,
    std::shared_ptr<ProviderFactory> providers, StatusPublication publication);

/// The scheduler. Create it with `create` and hand it to the core through `CoreOptions::scheduler`.
class SupervisedSyncScheduler final : public SyncScheduler {
 public:
  static std::shared_ptr<SupervisedSyncScheduler> create(quillpost_sync::SyncEnvironment env,
                                                         std::shared_ptr<ProviderFactory> providers);
  ~SupervisedSyncScheduler() override;

  std::expected<void, CoreError> schedule_account_sync(const quillpost_store::Store& store,
                                                       const CoreServices& services,
                                                       quillpost_contracts::identity::LocalId account,
                                                       bool reconnect) override;
  std::expected<void, CoreError> forget_account(quillpost_contracts::identity::LocalId account) override;
  boost::asio::awaitable<std::expected<void, CoreError>> stop_account(
      quillpost_contracts::identity::LocalId account) override;
  boost::asio::awaitable<void> stop_all() override;
  std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError> account_session(
      quillpost_contracts::identity::LocalId account) override;

  /// The current status of every scheduled account in ascending account id order.
  std::expected<std::vector<SyncStatus>, CoreError> status_snapshot();
  /// A receiver of the statuses published from now on (128 kept for a slow receiver).
  quillpost_platform::BroadcastReceiver<SyncStatus> subscribe_sync_status();
  /// The same statuses as account and state name ("idle", ...).
  std::unique_ptr<AccountStateFeed> subscribe_account_states() override;
  /// `status_snapshot` as account and state name.
  std::expected<std::vector<AccountStateChange>, CoreError> account_states() override;

  struct AccountEntry {
    std::shared_ptr<AccountControl> control;
    quillpost_platform::WatchReceiver<SyncStatus> status;
    quillpost_sync::TaskHandle supervisor;
  };

 private:
  SupervisedSyncScheduler(quillpost_sync::SyncEnvironment env, std::shared_ptr<ProviderFactory> providers);

  quillpost_sync::SyncEnvironment env_;
  std::shared_ptr<ProviderFactory> providers_;
  quillpost_platform::BroadcastSender<SyncStatus> status_events_;
  std::mutex mutex_;
  std::map<std::int64_t, AccountEntry> accounts_;
};

}  // namespace quillpost_core::scheduler
