#pragma once
// Account synchronisation statuses as the bridge receives them, and the source it takes them from.
//
// The records are the sync engine's own; the source is an interface so tests can publish statuses by hand.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_sync/actor/sync_status.hpp"

namespace quillpost_core::scheduler {
class SupervisedSyncScheduler;
}

namespace quillpost_ipc {

using TransferStatus = quillpost_sync::actor::TransferStatus;
using SyncStatus = quillpost_sync::actor::SyncStatus;

/// The statuses with the accounts removed on another device set apart: their own statuses are dropped,
/// and each of them that is still `listed` gets, in `removed` order, the state "error" with the text
/// that synchronisation is paused until the removal is resolved here.
std::vector<SyncStatus> with_removed_elsewhere(
    std::vector<SyncStatus> statuses, const std::vector<std::int64_t>& removed,
    const std::vector<quillpost_contracts::identity::LocalId>& listed);

/// Where statuses come from.
class SyncStatusSource {
 public:
  virtual ~SyncStatusSource() = default;
  /// The current status of every account, in ascending order of account id.
  virtual std::expected<std::vector<SyncStatus>, quillpost_core::CoreError> snapshot() = 0;
  /// A receiver of every status published after the call.
  virtual quillpost_platform::BroadcastReceiver<SyncStatus> subscribe() = 0;
};

/// A source that publishes what it is given; the statuses it keeps are its snapshot. Also serves tests.
class PublishedSyncStatuses final : public SyncStatusSource {
 public:
  /// Keeps the last 128 statuses for slow receivers.
  PublishedSyncStatuses();
  std::expected<std::vector<SyncStatus>, quillpost_core::CoreError> snapshot() override;
  quillpost_platform::BroadcastReceiver<SyncStatus> subscribe() override;
  /// Records the account's status and broadcasts it.
  void publish(SyncStatus status);

 private:
  std::mutex mutex_;
  std::vector<SyncStatus> current_;
  quillpost_platform::BroadcastSender<SyncStatus> sender_;
};

/// The statuses of the sync scheduler that the core runs.
class SchedulerSyncStatuses final : public SyncStatusSource {
 public:
  explicit SchedulerSyncStatuses(
      std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> scheduler)
      : scheduler_(std::move(scheduler)) {}
  std::expected<std::vector<SyncStatus>, quillpost_core::CoreError> snapshot() override;
  quillpost_platform::BroadcastReceiver<SyncStatus> subscribe() override;

 private:
  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> scheduler_;
};

}  // namespace quillpost_ipc
