/*
 * Registers how copies and moves of mail and of appointments are run.
 */
#include "quillpost_core/jobs/transfers/transfer_kinds.hpp"

#include <utility>

#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_core/jobs/job_kinds.hpp"
#include "quillpost_core/jobs/transfers/message_transfer.hpp"

namespace quillpost_core::transfers {

namespace model = quillpost_contracts::model;

void add_transfer_job_kinds(jobs::JobKinds& kinds) {
  jobs::JobKindRuns messages;
  messages.file_queue = false;
  messages.run = [](Core core, model::Job job) { return run_message_transfer(std::move(core), job.id); };
  // One entry serves both kinds, since the run gets just the id and can read copy or move from the
  // stored job. The first call copies the entry because the second gives it away.
  kinds.add(model::JobKind::CopyMessages, messages);
  kinds.add(model::JobKind::MoveMessages, std::move(messages));
  jobs::JobKindRuns events;
  events.file_queue = false;
  events.run = [](Core core, model::Job job) {
    return calendar_transfers::run_event_transfer(std::move(core), job.id);
  };
  kinds.add(model::JobKind::CopyEvents, events);
  kinds.add(model::JobKind::MoveEvents, std::move(events));
}

}  // namespace quillpost_core::transfers
