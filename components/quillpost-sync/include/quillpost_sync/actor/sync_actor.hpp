#pragma once
// The per-account sync actor: decides when the next pass runs, runs it and reports the status.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_sync/task_handle.hpp"

namespace quillpost_sync::actor {

inline constexpr std::chrono::milliseconds kCheckInterval{60'000};
inline constexpr std::chrono::milliseconds kFollowUpDelay{1};
inline constexpr std::chrono::milliseconds kSendWakeCap{60'000};
/// The wait after a pass that found the account busy.
inline constexpr std::chrono::milliseconds kBusyRetryDelay{250};
inline constexpr std::chrono::milliseconds kErrorRetryFirst{60'000};
inline constexpr std::chrono::milliseconds kErrorRetryLater{300'000};
inline constexpr std::chrono::milliseconds kTransferTick{1'000};

/// What `spawn_sync_actor` answers. Dropping it ends the actor.
struct SyncActorHandle {
  /// One notification makes the actor start a pass (a notification while it is busy is kept).
  std::shared_ptr<quillpost_platform::Notify> wake;
  /// Set while the actor waits after the provider throttled it; cleared when a pass starts.
  std::shared_ptr<std::atomic<bool>> throttled;
  /// The actor's status; closes when the actor ends.
  StatusReceiver status;
  TaskHandle task;
};

/// Starts the actor of a connected account; its first status is "syncing" and its first pass
/// starts as soon as the provider's capabilities are known.
SyncActorHandle spawn_sync_actor(SyncEnvironment env, quillpost_store::Store store,
                                 std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider,
                                 quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_sync::actor
