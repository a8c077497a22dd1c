#pragma once
// The moves and copies of messages and of events as kinds of the job runner.

namespace quillpost_core::jobs {
class JobKinds;
}

namespace quillpost_core::transfers {

/// Adds the moves and copies of messages (`run_message_transfer`, under the Core's transfer lock) and of
/// events (`calendar_transfers::run_event_transfer`) to the job kinds of an opening; each keeps its own
/// queue.
void add_transfer_job_kinds(jobs::JobKinds& kinds);

}  // namespace quillpost_core::transfers
