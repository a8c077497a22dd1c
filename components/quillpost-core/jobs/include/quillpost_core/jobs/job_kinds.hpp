#pragma once
// The job kinds the runner dispatches to (the moves and copies of messages and of events, a save of
// messages to the drive): how it runs a job of such a kind, how the job's detail lists its failed
// items, and how the user controls and retries it when the kind has rules of its own. The opening registers
// them on the Core; the runner itself knows only imports and exports.

#include <expected>
#include <functional>
#include <map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::jobs {

/// What the runner asks of a kind it does not run itself.
struct JobKindRuns {
  /// Whether a run holds a permit of the file queue and starts with the job set running (a save to the
  /// drive); otherwise the run gets the job as stored and keeps a queue of its own (the transfers).
  bool file_queue = true;
  /// One run of a job of the kind.
  std::function<boost::asio::awaitable<std::expected<void, CoreError>>(Core, quillpost_contracts::model::Job)>
      run;
  /// The failed items of a job of the kind, read from the stored job. Errors: the kind's decoding errors.
  std::function<std::expected<std::vector<quillpost_contracts::model::JobItem>, CoreError>(
      const quillpost_contracts::model::Job&)>
      failed_items;
  /// The user's pause (`Paused`), resume (`Queued`) or cancel (`Cancelled`) of a job of the kind, when
  /// the kind has its own rules for them; otherwise the transfer rules refuse it.
  std::function<boost::asio::awaitable<std::expected<void, CoreError>>(
      Core, quillpost_contracts::identity::LocalId, quillpost_contracts::model::JobState)>
      control;
  /// The retry of a job of the kind, when the kind has its own; otherwise the transfer rules refuse it.
  std::function<boost::asio::awaitable<std::expected<void, CoreError>>(
      Core, quillpost_contracts::identity::LocalId)>
      retry;
};

/// The kinds of one Core: filled at the opening, read-only from then on.
class JobKinds {
 public:
  /// Adds the runs of `kind`; a kind added again keeps its first runs.
  void add(quillpost_contracts::model::JobKind kind, JobKindRuns runs);
  /// The runs of `kind`; none when nothing added it.
  const JobKindRuns* find(quillpost_contracts::model::JobKind kind) const;

 private:
  std::map<quillpost_contracts::model::JobKind, JobKindRuns> kinds_;
};

/// The runs of `kind` on the Core; none when it was opened without them or the kind has none.
const JobKindRuns* find_job_kind(const Core& core, quillpost_contracts::model::JobKind kind);

}  // namespace quillpost_core::jobs
