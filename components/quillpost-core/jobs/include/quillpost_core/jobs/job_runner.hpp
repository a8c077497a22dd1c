#pragma once
// The runner of long jobs (mail transfers, imports and exports of message files): at most one runner task
// per job, each run dispatched by the job's kind under one of two queues (the Core's transfer lock for
// mail transfers, its file lock for every other kind), a failed run recorded on the job, and a job that
// was queued again while its runner worked run once more by the same runner. Runners are never stopped
// from outside: a pause or cancel changes the stored job, and the runs act on the state they read.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_core::jobs {

/// Starts the job's runner through the Core's job starter; nothing when the Core has none. Never fails.
void spawn_job(const Core& core, quillpost_contracts::identity::LocalId job);

/// The program's job starter: unless the job's id is already in the Core's running jobs, enters it and
/// spawns `run_job` on `runtime` (not awaited). `runtime` must outlive the tasks.
JobSpawner make_job_runner(quillpost_platform::Runtime& runtime);

/// The body of a runner task (its id already entered in the running jobs): runs the job, records a failed
/// run (`fail_job`: the job becomes failed with the error's message unless it is paused, done or cancelled
/// by then; a mail transfer also releases its held messages), removes its id, and runs the job again when
/// it finds it queued and no other runner was started meanwhile.
boost::asio::awaitable<void> run_job(Core core, quillpost_contracts::identity::LocalId job);

/// One run of the job by its kind. Copies and moves of messages: the mail transfer run. Imports and
/// exports: after a permit of the file queue, the job as it is now is set running unless it is paused,
/// done or cancelled (then nothing runs), and the kind's run works on it. Every other kind is set running
/// and refused: "Unsupported" "Not supported: Transfer engine is implemented in Phase 1". Errors: those
/// of the runs, "Protocol" "File job queue stopped", "Storage worker stopped", the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> execute_job(
    Core core, quillpost_contracts::identity::LocalId job);

/// The timed restart of a job (not a mail transfer: those wait in their own run) that paused for a
/// retryable error. Waits for `delay` on the Core's clock, then starts the job's runner (`spawn_job`),
/// whose checks decide what happens to the job as it is then (a save to the drive that paused itself
/// runs; one the user paused waits). The caller spawns it and does not wait for it.
boost::asio::awaitable<void> retry_job_later(Core core, quillpost_contracts::identity::LocalId job,
                                             std::chrono::steady_clock::duration delay);

/// Sets a job (not a mail transfer) that paused for an error queued again, only while it is still paused
/// for `cause` (for any error when absent); a job the user paused stays paused. True when it was queued.
/// Errors: the converted store errors.
boost::asio::awaitable<std::expected<bool, CoreError>> queue_paused_job(
    Core core, quillpost_contracts::identity::LocalId job, std::optional<std::string> cause);

/// Asks the scheduler to synchronise the job's source and target accounts (each once, Local Folders
/// left out, in ascending id order); every outcome is ignored.
boost::asio::awaitable<void> sync_job_accounts(Core core, quillpost_contracts::model::Job job);

}  // namespace quillpost_core::jobs
