#pragma once
// Which long-running jobs the opening of the Core starts again after a restart.

#include <cstdint>
#include <mutex>
#include <set>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/object/job_spawner.hpp"

namespace quillpost_core {

namespace jobs {

/// The ids of the jobs that have a runner task now. The lock is held only for one look-up with its insert
/// or removal, never across a wait.
struct RunningJobs {
  std::mutex mutex;
  std::set<std::int64_t> ids;
};

/// Whether the opening restarts the job: queued or running copies, moves, imports, exports and drive
/// saves; paused drive saves, and paused message or event copies and moves that carry an error; cancelled
/// event copies and moves (to finish their cancellation), and cancelled message copies and moves whose
/// items are not all accounted for. Failed and finished jobs, and folder, contact and migration jobs,
/// never.
bool restarts_at_opening(const quillpost_contracts::model::Job& job);

}  // namespace jobs
}  // namespace quillpost_core
