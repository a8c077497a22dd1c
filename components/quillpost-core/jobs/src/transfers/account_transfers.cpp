// Removing an account whose transfers and file jobs are unfinished: they are cancelled and settled under
// the work locks, then the account is removed as usual.

#include <chrono>
#include <utility>

#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "transfer_runs_internal.hpp"

namespace quillpost_core::account_removal {

namespace model = quillpost_contracts::model;
namespace qt = quillpost_store::transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_platform::AsyncMutexGuard;
using quillpost_store::Store;

namespace {

// One limit for both locks together, not thirty seconds for each.
constexpr std::chrono::seconds kWorkLockWait{30};

using WorkLocks = std::pair<AsyncMutexGuard, AsyncMutexGuard>;

// The file work lock, then the transfer work lock; a lock taken is given back when the other fails.
boost::asio::awaitable<std::expected<WorkLocks, CoreError>> take_work_locks(Core core) {
  auto files = co_await core.file_work_lock().lock();
  if (!files) co_return std::unexpected(core_error("Protocol", "File worker stopped", false));
  auto transfers = co_await core.transfer_work_lock().lock();
  if (!transfers) co_return std::unexpected(protocol_error("Transfer worker stopped"));
  // The guards move into the result, so both locks stay held after this coroutine has ended and
  // until the caller drops the pair.
  co_return WorkLocks{std::move(*files), std::move(*transfers)};
}

// The kinds that are cancelled by a plain change of state, with no transfer to settle.
bool is_file_job(model::JobKind kind) {
  return kind == model::JobKind::ImportFile || kind == model::JobKind::ExportFile ||
         kind == model::JobKind::SaveDrive;
}

}  // namespace

// Any failure returns before the account is removed, but jobs cancelled up to that point stay
// cancelled. A new attempt then skips the cancel step for transfers already in that state and
// settles them again.
boost::asio::awaitable<std::expected<void, CoreError>> cancel_transfers_and_remove_account(Core core,
                                                                                           LocalId account) {
  if (account == core.local_folders())
    co_return std::unexpected(core_error("Protocol", "Local Folders cannot be removed", false));
  // Two results are nested here: the outer one fails when the wait runs out, the inner one when a
  // lock could not be taken. Only the first is reported as busy.
  auto taken = co_await quillpost_platform::with_timeout(core.clock(), kWorkLockWait, take_work_locks(core));
  if (!taken) {
    co_return std::unexpected(core_error(
        "Busy", "A transfer is still finishing. Wait a moment, then try removing the account again.", true));
  }
  if (!*taken) co_return std::unexpected(taken->error());
  // Held until this coroutine ends, removal included, so run_file_job cannot begin work on the
  // account in between.
  const WorkLocks locks = std::move(**taken);

  const std::int64_t id = account.value();
  auto list = [id](const Store& store) { return quillpost_store::list_account_jobs(store, id); };
  // Listed only after the locks are held, so the list shows the jobs as the work that was running
  // left them.
  QP_CO_LET(auto jobs, run_storage_task(core, list));
  for (const auto& job : jobs) {
    const std::int64_t job_id = job.id.value();
    if (job.kind == model::JobKind::CopyMessages || job.kind == model::JobKind::MoveMessages) {
      // The test covers the cancel call alone. A transfer that was cancelled before may still be
      // unsettled, so the settling below runs in either case.
      if (job.state != model::JobState::Cancelled) {
        auto cancel = [job_id](const Store& store) {
          return qt::control_transfer(store, job_id, model::JobState::Cancelled);
        };
        QP_CO_AWAIT_CHECK(run_storage_task(core, cancel));
      }
      QP_CO_AWAIT_CHECK(transfers::detail::settle_message_transfer(core, job.id));
    } else if (job.kind == model::JobKind::CopyEvents || job.kind == model::JobKind::MoveEvents) {
      if (job.state != model::JobState::Cancelled) {
        auto cancel = [job_id](const Store& store) {
          return quillpost_store::event_transfers::control_event_transfer(store, job_id,
                                                                          model::JobState::Cancelled, false);
        };
        QP_CO_AWAIT_CHECK(run_storage_task(core, cancel));
      }
      // A cancelled calendar transfer finishes the items whose source deletion was confirmed and settles
      // the rest through its journal alone; it asks no provider and never waits for the transfer lock.
      QP_CO_AWAIT_CHECK(calendar_transfers::run_event_transfer(core, job.id));
    } else if (is_file_job(job.kind)) {
      // The progress is written back unchanged, so the cancelled job keeps its counts: 3 of 10
      // files done stays 3 of 10.
      const model::JobProgress progress = job.progress;
      auto cancel = [job_id, progress](const Store& store) {
        return quillpost_store::update_job(store, job_id, model::JobState::Cancelled, progress, std::nullopt);
      };
      // No settling follows for file jobs, because run_file_job works under the file lock held
      // here and so is not in the middle of one.
      QP_CO_AWAIT_CHECK(run_storage_task(core, cancel));
    } else {
      // An unfinished job of another kind stops the removal, because nothing here knows how to
      // settle it. The account stays, and the user has to cancel that job first.
      co_return std::unexpected(core_error("Unsupported",
                                           "Not supported: This account has an unsupported unfinished job. "
                                           "Cancel it before removing the account.",
                                           false));
    }
  }
  // Reached only when every listed job was cancelled and settled without an error. The locks are
  // still held while the account goes.
  co_return co_await remove_account(core, account);
}

}  // namespace quillpost_core::account_removal
