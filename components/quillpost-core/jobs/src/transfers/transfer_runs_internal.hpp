#pragma once
// Starting the background run of a transfer job, at most one per job and store.

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::transfers::detail {

/// Spawns the job's run on `executor` unless one is already active for it. A run that ends with an error
/// records the job as failed with the error's message (a paused, finished or cancelled job stays so).
void spawn_transfer_run(const boost::asio::any_io_executor& executor, const Core& core,
                        quillpost_contracts::identity::LocalId job);

/// Completes, through the store alone, every item of the job whose source its server already deleted
/// (the verified copy is the message now and the source row goes), then closes the job as far as its
/// journal allows: a cancelled job is settled (its other unfinished items skipped), a queued or running
/// one with nothing left is finished. Answers whether the job needs no run now (it is paused, failed or
/// done, or a cancelled job was settled). Errors: the store's, converted; "Storage worker stopped".
boost::asio::awaitable<std::expected<bool, CoreError>> settle_message_transfer(
    Core core, quillpost_contracts::identity::LocalId job);

}  // namespace quillpost_core::transfers::detail
