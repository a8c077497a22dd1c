#include "quillpost_ipc/sync_status.hpp"

#include <algorithm>
#include <utility>

#include "quillpost_sync/scheduler/supervised_scheduler.hpp"

namespace quillpost_ipc {

std::vector<SyncStatus> with_removed_elsewhere(
    std::vector<SyncStatus> statuses, const std::vector<std::int64_t>& removed,
    const std::vector<quillpost_contracts::identity::LocalId>& listed) {
  if (removed.empty()) return statuses;
  auto is_removed = [&](const SyncStatus& status) {
    return std::find(removed.begin(), removed.end(), status.account_id.value()) != removed.end();
  };
  statuses.erase(std::remove_if(statuses.begin(), statuses.end(), is_removed), statuses.end());
  for (auto id : removed) {
    auto account = quillpost_contracts::identity::LocalId::from_row(id);
    if (std::find(listed.begin(), listed.end(), account) == listed.end()) continue;
    SyncStatus status;
    status.account_id = account;
    status.state = quillpost_sync::actor::SyncState::error;
    status.detail = std::string(quillpost_core::texts::kRemovedElsewhere);
    statuses.push_back(std::move(status));
  }
  return statuses;
}

PublishedSyncStatuses::PublishedSyncStatuses() {
  auto [sender, receiver] = quillpost_platform::broadcast_channel<SyncStatus>(128);
  sender_ = std::move(sender);
}

std::expected<std::vector<SyncStatus>, quillpost_core::CoreError> PublishedSyncStatuses::snapshot() {
  std::lock_guard lock(mutex_);
  return current_;
}

quillpost_platform::BroadcastReceiver<SyncStatus> PublishedSyncStatuses::subscribe() {
  return sender_.subscribe();
}

void PublishedSyncStatuses::publish(SyncStatus status) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::lower_bound(current_.begin(), current_.end(), status.account_id,
                               [](const SyncStatus& s, const auto& id) { return s.account_id < id; });
    if (it != current_.end() && it->account_id == status.account_id) {
      *it = status;
    } else {
      current_.insert(it, status);
    }
  }
  (void)sender_.send(std::move(status));
}

std::expected<std::vector<SyncStatus>, quillpost_core::CoreError> SchedulerSyncStatuses::snapshot() {
  return scheduler_->status_snapshot();
}

quillpost_platform::BroadcastReceiver<SyncStatus> SchedulerSyncStatuses::subscribe() {
  return scheduler_->subscribe_sync_status();
}

}  // namespace quillpost_ipc
