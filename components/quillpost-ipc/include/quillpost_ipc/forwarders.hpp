#pragma once
// The long-lived tasks that turn the back end's broadcasts into interface events.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_ipc/events.hpp"
#include "quillpost_ipc/sync_status.hpp"
#include "quillpost_platform/broadcast.hpp"

namespace quillpost_ipc::events {

/// The job reads the store-change forwarder needs; without a reader, job notices emit nothing.
class JobReader {
 public:
  virtual ~JobReader() = default;
  virtual boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, quillpost_core::CoreError>>
  get_job(quillpost_contracts::identity::LocalId id) = 0;
  /// The newest jobs first, at most `limit`.
  virtual boost::asio::awaitable<
      std::expected<std::vector<quillpost_contracts::model::Job>, quillpost_core::CoreError>>
  newest_jobs(std::size_t limit) = 0;
};

/// Reads jobs from the core's store (one storage task per read).
std::shared_ptr<JobReader> store_job_reader(quillpost_core::Core core);

/// The scope texts announced after the store-change receiver fell behind, in order.
inline constexpr std::string_view kResyncScopes[] = {"folders", "messages", "events", "contacts", "settings"};

/// Emits "send:result" for every finished send from the core's send replay floor on, in ascending order of
/// operation. Stops at the first failed read.
boost::asio::awaitable<void> emit_send_outcome(EventChannel channel, quillpost_core::Core core);

/// Task body: replays the finished sends, then turns each store change notice into its event
/// ("store:changed", one "job:progress" per job, one "send:result" per finished send). After falling behind
/// it replays the finished sends again, announces the `kResyncScopes` with null account, folder and ids,
/// and the 500 newest jobs. Ends when the broadcast closes.
boost::asio::awaitable<void> forward_store_changes(
    EventChannel channel, quillpost_core::Core core,
    quillpost_platform::BroadcastReceiver<quillpost_core::StoreChange> changes,
    std::shared_ptr<JobReader> jobs);

/// The statuses as the interface sees them: those of accounts removed on another device are replaced by
/// the removed-elsewhere status (`with_removed_elsewhere`). Errors: the core's, of its listings.
boost::asio::awaitable<std::expected<std::vector<SyncStatus>, quillpost_core::CoreError>>
with_configuration_removals(quillpost_core::Core core, std::vector<SyncStatus> statuses);

/// Task body: emits the snapshot of every account's status, then each published status; after falling
/// behind, a new snapshot. With `core`, each snapshot shows the accounts removed on another device as
/// "sync.status" does. A snapshot that cannot be taken emits nothing. Ends when the broadcast closes.
boost::asio::awaitable<void> forward_sync_status(EventChannel channel,
                                                 std::shared_ptr<SyncStatusSource> source,
                                                 quillpost_platform::BroadcastReceiver<SyncStatus> statuses,
                                                 std::optional<quillpost_core::Core> core = std::nullopt);

}  // namespace quillpost_ipc::events
