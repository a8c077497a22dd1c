/*
 * Keeps the functions that run each added job kind, looked up by kind. A null answer means that
 * the kind was not added or that the core has no table.
 */
#include "quillpost_core/jobs/job_kinds.hpp"

namespace quillpost_core::jobs {

void JobKinds::add(quillpost_contracts::model::JobKind kind, JobKindRuns runs) {
  kinds_.emplace(kind, std::move(runs));
}

// The pointer leads into the table itself and is good only while the entry stays there.
const JobKindRuns* JobKinds::find(quillpost_contracts::model::JobKind kind) const {
  auto found = kinds_.find(kind);
  return found == kinds_.end() ? nullptr : &found->second;
}

const JobKindRuns* find_job_kind(const Core& core, quillpost_contracts::model::JobKind kind) {
  const JobKinds* kinds = core.job_kinds();
  return kinds ? kinds->find(kind) : nullptr;
}

}  // namespace quillpost_core::jobs
