#pragma once
// What the command bodies share: the runtime, the event channel and the installed core.

#include <memory>
#include <mutex>
#include <optional>

#include "quillpost_core/core.hpp"
#include "quillpost_ipc/events.hpp"
#include "quillpost_ipc/sync_status.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_ipc {

struct BridgeState {
  quillpost_platform::Runtime* runtime = nullptr;
  events::EventChannel events;

  std::optional<quillpost_core::Core> core() const {
    std::lock_guard lock(mutex);
    return core_;
  }
  std::shared_ptr<SyncStatusSource> statuses() const {
    std::lock_guard lock(mutex);
    return statuses_;
  }
  void install(quillpost_core::Core core, std::shared_ptr<SyncStatusSource> statuses) {
    std::lock_guard lock(mutex);
    core_ = std::move(core);
    statuses_ = std::move(statuses);
  }

 private:
  mutable std::mutex mutex;
  std::optional<quillpost_core::Core> core_;
  std::shared_ptr<SyncStatusSource> statuses_;
};

}  // namespace quillpost_ipc
