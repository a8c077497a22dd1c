/*
 * Decides from the state and kind of a stored job whether the opening of the core starts it again.
 */
#include "quillpost_core/object/job_recovery.hpp"

namespace quillpost_core::jobs {

using quillpost_contracts::model::Job;
using quillpost_contracts::model::JobKind;
using quillpost_contracts::model::JobState;

namespace {

bool copies_or_moves_messages(JobKind kind) {
  return kind == JobKind::CopyMessages || kind == JobKind::MoveMessages;
}
bool copies_or_moves_events(JobKind kind) {
  return kind == JobKind::CopyEvents || kind == JobKind::MoveEvents;
}

}  // namespace

bool restarts_at_opening(const Job& job) {
  switch (job.state) {
    case JobState::Queued:
    case JobState::Running:
      switch (job.kind) {
        case JobKind::CopyMessages:
        case JobKind::MoveMessages:
        case JobKind::CopyEvents:
        case JobKind::MoveEvents:
        case JobKind::ImportFile:
        case JobKind::ExportFile:
        case JobKind::SaveDrive:
          return true;
        case JobKind::CopyFolder:
        case JobKind::MoveFolder:
        case JobKind::CopyContacts:
        case JobKind::MoveContacts:
        case JobKind::Migrate:
          return false;
      }
      return false;
    case JobState::Paused:
      if (job.kind == JobKind::SaveDrive) return true;
      // A paused copy or move of messages or events restarts if it recorded an error; without one
      // it stays paused.
      return (copies_or_moves_messages(job.kind) || copies_or_moves_events(job.kind)) &&
             job.error.has_value();
    case JobState::Cancelled: {
      // Cancelled event jobs restart whatever their counters say, unlike the message jobs below.
      if (copies_or_moves_events(job.kind)) return true;
      if (!copies_or_moves_messages(job.kind)) return false;
      const auto& p = job.progress;
      // Counted in 64 bits: three 32-bit counters cannot overflow their sum.
      return std::uint64_t{p.done} + p.failed + p.skipped < p.total;
    }
    case JobState::Failed:
    case JobState::Done:
      return false;
  }
  return false;
}

}  // namespace quillpost_core::jobs
