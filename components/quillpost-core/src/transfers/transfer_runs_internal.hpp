#pragma once
// Starting the background run of a transfer job, at most one per job and store.

#include <boost/asio/any_io_executor.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/core.hpp"

namespace quillpost_core::transfers::detail {

/// Spawns the job's run on `executor` unless one is already active for it. A run that ends with an error
/// records the job as failed with the error's message (a paused, finished or cancelled job stays so).
void spawn_transfer_run(const boost::asio::any_io_executor& executor, const Core& core,
                        quillpost_contracts::identity::LocalId job);

}  // namespace quillpost_core::transfers::detail
