/*
 * Starts jobs and sees each one through to a recorded end. spawn_job passes an id to the core's
 * spawner; the one made here enters the id in the set of running jobs and starts run_job, which
 * nobody awaits. run_job calls execute_job, which sends kinds with a queue of their own straight
 * to their function and all others through the file work lock. Errors are written to the job's
 * record, as there is no caller to receive them. The set, guarded by its mutex, keeps one job from
 * having two runners at a time.
 */
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/jobs/file_jobs.hpp"
#include "quillpost_core/jobs/job_kinds.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::jobs {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;

namespace {

// These two kinds have a failure function of their own in the store, so run_job has to tell them
// from the rest.
bool is_message_transfer(model::JobKind kind) {
  return kind == model::JobKind::CopyMessages || kind == model::JobKind::MoveMessages;
}

// Enters the id; false when a runner holds it already.
bool enter(const Core& core, LocalId job) {
  auto& running = core.running_jobs();
  std::lock_guard lock(running.mutex);
  // insert reports whether the id was new, so test and entry are one step under the lock and two
  // callers cannot both succeed.
  return running.ids.insert(job.value()).second;
}

// Only the runner whose enter succeeded may call this; otherwise it would remove another runner's
// mark.
void leave(const Core& core, LocalId job) {
  auto& running = core.running_jobs();
  std::lock_guard lock(running.mutex);
  running.ids.erase(job.value());
}

boost::asio::awaitable<std::expected<void, CoreError>> run_file_job(Core core, LocalId id) {
  // The permit lives until the coroutine ends, so one file job runs at a time and the others wait
  // here.
  auto permit = co_await core.file_work_lock().lock();
  if (!permit) co_return std::unexpected(protocol_error("File job queue stopped"));
  const std::int64_t row = id.value();
  auto begin = [row](const Store& store) { return quillpost_store::begin_job_run(store, row); };
  // Called only with the permit in hand, because the job may have been cancelled or paused while
  // it waited. The state that comes back decides whether there is still something to run.
  QP_CO_LET(auto job, run_storage_task(core, begin));
  if (job.state != model::JobState::Running) co_return std::expected<void, CoreError>{};
  switch (job.kind) {
    case model::JobKind::ImportFile: {
      QP_CO_AWAIT_CHECK(import_job(core, std::move(job)));
      co_return std::expected<void, CoreError>{};
    }
    case model::JobKind::ExportFile: {
      QP_CO_AWAIT_CHECK(export_job(core, std::move(job)));
      co_return std::expected<void, CoreError>{};
    }
    default:
      // Added kinds that share the file queue arrive here; those without it were started by
      // execute_job and do not take this lock.
      if (const JobKindRuns* added = find_job_kind(core, job.kind); added && added->run) {
        QP_CO_AWAIT_CHECK(added->run(core, std::move(job)));
        co_return std::expected<void, CoreError>{};
      }
      co_return std::unexpected(
          provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(
              "Transfer engine is implemented in Phase 1")));
  }
}

}  // namespace

// Without a spawner nothing is started, and the job stays in the store as it was recorded.
void spawn_job(const Core& core, LocalId job) {
  if (core.job_spawner()) core.job_spawner()(core, job);
}

// The spawner keeps just a pointer, so the runtime has to outlive every copy of it.
JobSpawner make_job_runner(quillpost_platform::Runtime& runtime) {
  quillpost_platform::Runtime* rt = &runtime;
  return [rt](const Core& core, LocalId job) {
    // A second request for a running job is dropped here. If the job was queued again meanwhile,
    // run_job notices when it finishes its current run.
    if (!enter(core, job)) return;
    boost::asio::co_spawn(rt->executor(), run_job(core.clone(), job), boost::asio::detached);
  };
}

// Expects the id to be entered already and gives it up after each run. Loops only while the job is
// found queued again.
boost::asio::awaitable<void> run_job(Core core, LocalId job) {
  const std::int64_t id = job.value();
  for (;;) {
    auto ran = co_await execute_job(core, job);
    if (!ran) {
      const std::string text = ran.error().message;
      // The runner knows only the id, so the kind is read from the store in the same task that
      // records the failure.
      auto record = [id, &text](const Store& store) -> std::expected<void, quillpost_store::StoreError> {
        auto stored = QP_TRY(quillpost_store::transfers::get_job(store, id));
        if (is_message_transfer(stored.kind))
          return quillpost_store::transfers::fail_transfer(store, id, text);
        return quillpost_store::fail_job(store, id, text);
      };
      (void)co_await run_storage_task(core, record);
    }
    // Must come before the state is loaded. In the other order, a job queued between the load and
    // this line would be missed: its spawn is refused because the id is still held, and this
    // runner has already seen the old state.
    leave(core, job);
    auto load = [id](const Store& store) { return quillpost_store::transfers::get_job(store, id); };
    auto now = co_await run_storage_task(core, load);
    if (!now || now->state != model::JobState::Queued) co_return;
    // Queued again while this runner worked: run it once more, unless a new runner took it meanwhile.
    if (!enter(core, job)) co_return;
  }
}

// Loads the job only to choose its way. The file path loads it again through begin_job_run, since
// the state may change while the job waits for its turn.
boost::asio::awaitable<std::expected<void, CoreError>> execute_job(Core core, LocalId job) {
  const std::int64_t id = job.value();
  auto load = [id](const Store& store) { return quillpost_store::transfers::get_job(store, id); };
  QP_CO_LET(auto stored, run_storage_task(core, load));
  // The transfers of messages and events keep their own queues; every other kind waits for the file queue.
  if (const JobKindRuns* added = find_job_kind(core, stored.kind); added && added->run && !added->file_queue)
    co_return co_await added->run(core, std::move(stored));
  co_return co_await run_file_job(core, job);
}

// Changes the stored job only. It starts no runner, so a caller that wants the job to run has to
// spawn it as well.
boost::asio::awaitable<std::expected<bool, CoreError>> queue_paused_job(Core core, LocalId job,
                                                                        std::optional<std::string> cause) {
  const std::int64_t id = job.value();
  auto resume = [id, &cause](const Store& store) {
    return quillpost_store::queue_paused_job(store, id, cause);
  };
  co_return co_await run_storage_task(core, resume);
}

// When the sleep fails nothing is spawned, and the job is left as it stands in the store.
boost::asio::awaitable<void> retry_job_later(Core core, LocalId job,
                                             std::chrono::steady_clock::duration delay) {
  auto slept = co_await core.clock().sleep_for(delay);
  // The run decides what becomes of the job as it finds it then.
  if (slept) spawn_job(core, job);
}

// Asks for a sync of the source and target accounts in ascending order of id: source 9 and target
// 4 give 4, then 9. An account that is both is asked once, Local Folders is skipped, and a failed
// request does not hold up the next.
boost::asio::awaitable<void> sync_job_accounts(Core core, model::Job job) {
  std::vector<LocalId> accounts{job.source.account_id};
  if (job.target.account_id != job.source.account_id) accounts.push_back(job.target.account_id);
  std::sort(accounts.begin(), accounts.end(), [](LocalId a, LocalId b) { return a.value() < b.value(); });
  for (const LocalId account : accounts) {
    if (account == core.local_folders()) continue;
    (void)co_await request_sync(core, account);
  }
}

}  // namespace quillpost_core::jobs
