// Job commands: a job with its failed and skipped items, the user's pause, resume, cancel and retry, and
// the export and import of message files, each recorded as a job whose runner starts at once.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "bridge_state.hpp"
#include "quillpost_core/jobs/file_jobs.hpp"
#include "quillpost_core/jobs/transfers/job_control.hpp"
#include "quillpost_ipc/command_records.hpp"

namespace quillpost_ipc::commands {

namespace model = quillpost_contracts::model;

boost::asio::awaitable<void> jobs_get(Call call, Core core, LocalId id) {
  auto detail = co_await quillpost_core::transfers::job_detail(core, id);
  if (!detail) {
    call.reject(detail.error());
    co_return;
  }
  std::expected<JobDetail, quillpost_core::CoreError> answer =
      JobDetail{std::move(detail->job), std::move(detail->items_failed), std::move(detail->items_skipped)};
  call.answer(answer);
}

boost::asio::awaitable<void> jobs_pause(Call call, Core core, LocalId id) {
  auto done = co_await quillpost_core::transfers::control_job(core, id, model::JobState::Paused);
  call.answer(done);
}

boost::asio::awaitable<void> jobs_resume(Call call, Core core, LocalId id) {
  auto done = co_await quillpost_core::transfers::control_job(core, id, model::JobState::Queued);
  call.answer(done);
}

boost::asio::awaitable<void> jobs_cancel(Call call, Core core, LocalId id) {
  auto done = co_await quillpost_core::transfers::control_job(core, id, model::JobState::Cancelled);
  call.answer(done);
}

boost::asio::awaitable<void> jobs_retry_failed(Call call, Core core, LocalId id) {
  auto done = co_await quillpost_core::transfers::retry_failed(core, id);
  call.answer(done);
}

boost::asio::awaitable<void> messages_export_eml(Call call, Core core, std::vector<LocalId> ids,
                                                 std::string dir) {
  auto job = co_await quillpost_core::jobs::export_messages(core, std::move(ids), std::move(dir));
  call.answer(job);
}

boost::asio::awaitable<void> messages_import_files(Call call, Core core, std::vector<std::string> paths,
                                                   LocalId folder_id) {
  // Only files the user chose in the shell (its file chooser or a drop) are read; a selection of the
  // wrong size is refused by its count first.
  if (!paths.empty() && paths.size() <= quillpost_core::jobs::kMaxImportFiles) {
    std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    if (!call.state().chosen_files.take(files)) {
      call.reject(quillpost_core::protocol_error(kFileNotChosen));
      co_return;
    }
  }
  auto job = co_await quillpost_core::jobs::import_files(core, std::move(paths), folder_id);
  call.answer(job);
}

}  // namespace quillpost_ipc::commands
