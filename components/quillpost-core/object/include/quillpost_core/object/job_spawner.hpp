#pragma once
// What starts the runner of a long-running job.

#include <functional>

#include "quillpost_contracts/identity/local_id.hpp"

namespace quillpost_core {

class Core;

namespace jobs {

/// Starts or resumes a job's runner as a task holding its own copy of the Core; returns at once and
/// never fails.
using JobSpawner = std::function<void(const Core&, quillpost_contracts::identity::LocalId)>;

}  // namespace jobs
}  // namespace quillpost_core
