#pragma once
// The user's control over jobs: pause, resume and cancel, retry of the failed work, and the job with its
// failed and skipped items. Control only changes the stored job and then starts its runner (which does
// nothing when one is active); the runs act on the state they read from the store.

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::transfers {

/// A job with the items that failed and those set aside.
struct JobWithItems {
  quillpost_contracts::model::Job job;
  std::vector<quillpost_contracts::model::JobItem> items_failed;
  std::vector<quillpost_contracts::model::JobItem> items_skipped;
};

/// Pauses (`Paused`), resumes (`Queued`) or cancels (`Cancelled`) a job, then starts its runner; a resume
/// also asks for a sync of the job's accounts. Message transfers follow their journal's rules, calendar
/// transfers theirs, a kind with rules of its own (the save to the drive) its own; every other kind,
/// imports and exports among them, is refused. Errors: "NotFound" "Item not found"; message transfers:
/// "Invalid transfer control", "Conflict" "Transfer already finished"; calendar transfers: "Invalid job
/// control", "Conflict" "Calendar transfer already finished"; other kinds: "This is not a message
/// transfer"; those of the kind's own rules; "Storage worker stopped", the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> control_job(
    Core core, quillpost_contracts::identity::LocalId job, quillpost_contracts::model::JobState requested);

/// Retries the failed work of a job and starts its runner. Message transfers: the failed items go back to
/// the checkpoint at which they failed (skipped items stay skipped); calendar transfers: every item's
/// error is cleared; a kind with its own retry (the save to the drive) by it. Errors: "NotFound";
/// "Conflict" "Transfer is not ready to retry", "Transfer has no failed items"; "Conflict" "Calendar
/// transfer already finished"; "This is not a message transfer" (other kinds, imports and exports among
/// them); those of the kind's own retry; "Storage worker stopped", the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> retry_failed(
    Core core, quillpost_contracts::identity::LocalId job);

/// The job with its failed and skipped items: those of a message transfer's journal, the appointments of a
/// calendar transfer that carry an error (a calendar transfer sets none aside), and the messages of a
/// save to the drive that failed (each with its recorded error). Other kinds have none. Errors:
/// "NotFound" "Item not found", "Protocol" "Invalid Drive job", "Storage worker stopped", the converted
/// store errors.
boost::asio::awaitable<std::expected<JobWithItems, CoreError>> job_detail(
    Core core, quillpost_contracts::identity::LocalId job);

}  // namespace quillpost_core::transfers
