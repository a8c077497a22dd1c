/*
 * Imports .eml files into a Local Folders folder, with a stored job that lists every file and its
 * state. import_files checks the request, records the job and hands its id to spawn_job;
 * import_job then takes the files in order. Each file is first staged, which copies its content
 * into the blob store, and then parsed and recorded as a message. The job's options are saved
 * after staging and together with the message, so a later run goes on from the stored state. A
 * file that fails is marked with its error and the next one follows.
 */
#include "quillpost_platform/result.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "compose_internal.hpp"
#include "core_task_internal.hpp"
#include "local_message_internal.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/jobs/file_jobs.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::jobs {

namespace model = quillpost_contracts::model;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;

namespace {

// Judges the name alone, by what follows its last dot and without regard to case: "a.b.EML"
// passes, "mail.eml.txt" does not.
bool has_eml_extension(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden file and not an extension, so a file named just ".eml" is
  // refused.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.size() != 3) return false;
  // Lowers ASCII letters only, so the result does not depend on the locale.
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(extension[0]) == 'e' && lower(extension[1]) == 'm' && lower(extension[2]) == 'l';
}

// The first and last second that the stored date-time text (RFC 3339, years 0 to 9999) holds.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

// The modification time of the file that was read; the current time when it has none that a date-time
// can hold.
DateTime modification_time(const struct stat& info) {
  const struct timespec& time = info.st_mtim;
  // The nanoseconds are checked as well, which makes the cast to 32 bits below lossless: the
  // largest value let through is 999,999,999.
  if (time.tv_sec >= kFirstSecond && time.tv_sec <= kLastSecond && time.tv_nsec >= 0 &&
      time.tv_nsec < 1'000'000'000) {
    return DateTime{time.tv_sec, static_cast<std::uint32_t>(time.tv_nsec)};
  }
  return DateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

// Counts afresh from the list each time, so the figures cannot drift from the stored file states.
// Five files with two done and one failed give total 5, done 2 and failed 1; the two still waiting
// appear in neither count.
model::JobProgress import_progress(const std::vector<ImportFile>& files) {
  model::JobProgress progress;
  progress.total = static_cast<std::uint32_t>(files.size());
  for (const auto& file : files) {
    if (file.done) {
      ++progress.done;
    } else if (file.error) {
      ++progress.failed;
    }
  }
  return progress;
}

// Copies the file into the blob store and notes its modification time as the received time. Later
// steps work from the blob, so the user may move or delete the original after this. Reads the disk
// directly, so it is run on the blocking pool.
std::expected<StagedFile, CoreError> stage_import_file(const Store& store, const std::string& path) {
  if (!has_eml_extension(path))
    return std::unexpected(protocol_error("Only .eml files can be imported in Phase 0"));
  auto file = QP_TRY(compose::detail::open_selected_file(path, kMaxImportFileBytes));
  StagedFile staged;
  staged.received_at = modification_time(file.metadata);
  // A view of the bytes in `file`, not a copy, so `file` has to live until put_blob has returned.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.content.data()),
                                            file.content.size());
  auto blob = quillpost_store::blobs::put_blob(store, bytes);
  if (!blob) return std::unexpected(storage_error_to_core(blob.error()));
  staged.blob = *blob;
  return staged;
}

boost::asio::awaitable<std::expected<model::Job, CoreError>> import_files(Core core,
                                                                          std::vector<std::string> paths,
                                                                          LocalId folder) {
  // Checked before any storage work, and the limit keeps the later narrowing of counts and
  // positions within range.
  if (paths.empty() || paths.size() > kMaxImportFiles)
    co_return std::unexpected(protocol_error("Select between 1 and 256 EML files"));
  auto load = [folder](const Store& store) { return quillpost_store::get_folder(store, folder.value()); };
  QP_CO_LET(auto target, run_storage_task(core, load));
  // Only folders of the Local Folders account are accepted. The check comes before the job is
  // recorded, so a refused request leaves no job behind.
  if (target.account_id != core.local_folders()) {
    co_return std::unexpected(
        provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(
            "Remote imports are implemented in Phase 1")));
  }
  std::vector<ImportFile> files;
  files.reserve(paths.size());
  // The paths are moved out of the argument. Each entry starts without a blob, date or error and
  // not done, which is the state that import_one_file takes as "still to be staged".
  for (auto& path : paths)
    files.push_back(ImportFile{std::move(path), std::nullopt, std::nullopt, false, std::nullopt});
  auto options = QP_CO_TRY(encode_job(files));
  model::Scope source;
  source.account_id = core.local_folders();
  model::Scope destination = source;
  // The target folder travels in the job's destination and not in its options; import_job takes it
  // from there.
  destination.folder_ids = {folder};
  const auto total = static_cast<std::uint32_t>(files.size());
  auto record = [&source, &destination, &options, total](const Store& store) {
    return quillpost_store::create_job(store, model::JobKind::ImportFile, source, destination, options,
                                       total);
  };
  QP_CO_LET(auto job, run_storage_task(core, record));
  spawn_job(core, job.id);
  co_return job;
}

namespace {

// Stores the import's options and progress; answers the job's state, which the user may have changed.
boost::asio::awaitable<std::expected<model::JobState, CoreError>> save_import_progress(
    Core core, std::int64_t id, const std::vector<ImportFile>* files, std::optional<Fingerprint> release) {
  // The list and the counts taken from it go to the store in one call, so they describe the same
  // moment. `release` names a staged blob that this job no longer needs, or is empty when there is
  // none to give back.
  auto value = QP_CO_TRY(encode_job(*files));
  const auto progress = import_progress(*files);
  auto step = [id, &value, &progress, &release](const Store& store) {
    return quillpost_store::save_job_progress(store, id, value, progress, release);
  };
  co_return co_await run_storage_task(core, step);
}

// One file of the import from staged to recorded; a failure ends this file only. `files` belongs to the
// awaiting import and outlives the call.
boost::asio::awaitable<std::expected<void, CoreError>> import_one_file(Core core, std::int64_t id,
                                                                       LocalId folder_id,
                                                                       LocalId stored_folder,
                                                                       std::vector<ImportFile>* files,
                                                                       std::size_t i) {
  // A reference into the caller's list, good across the awaits because import_job neither adds nor
  // removes entries while it runs.
  ImportFile& file = (*files)[i];
  // A blob is already there when an earlier run staged the file but did not record the message.
  // The original file is then not read a second time.
  if (!file.blob) {
    const std::string path = file.path;
    auto stage = [&path, &core]() { return stage_import_file(core.store(), path); };
    QP_CO_LET(auto staged, run_blocking_task(core.blocking_pool(), "Import worker stopped", stage));
    file.blob = staged.blob;
    file.received_at = staged.received_at;
    // Records the blob in the job before the message is prepared, so a run that is interrupted
    // after this finds it. When the save fails, the blob stays set in `file` and import_job gives
    // it back.
    QP_CO_AWAIT_CHECK(save_import_progress(core, id, files, std::nullopt));
  }
  if (!file.received_at) co_return std::unexpected(protocol_error("Import has no date"));
  // A copy, because file.blob is cleared below while the store call and the undo step still need
  // the value.
  const Fingerprint blob = *file.blob;
  auto read = [blob](const Store& store) { return quillpost_store::blobs::read_blob(store, blob); };
  QP_CO_LET(auto bytes, run_storage_task(core, read));
  const std::string raw(bytes.begin(), bytes.end());
  quillpost_contracts::support::MessageMeta meta;
  meta.received_at = *file.received_at;
  // The local folder's id, as decimal text, takes the place of a remote folder id, since the
  // parser expects a reference of that form.
  const quillpost_contracts::identity::RemoteRef where{core.local_folders(),
                                                       std::to_string(stored_folder.value()), std::nullopt};
  auto prepared = QP_CO_TRY(detail::prepare_local_message(raw, where, meta));
  // Changed before encoding, because `value` is stored together with the message and must already
  // show this file as done and without a blob.
  file.done = true;
  file.blob.reset();
  auto value = QP_CO_TRY(encode_job(*files));
  const auto progress = import_progress(*files);
  // The position in the job's list, so the third file has the number 2. It stays the same across
  // runs, as the list keeps its order.
  const auto seq = static_cast<std::uint32_t>(i);
  const std::uint64_t size = raw.size();
  auto record = [&](const Store& store) {
    return quillpost_store::import_staged_message(store, id, seq, folder_id.value(), blob, size,
                                                  prepared.envelope, prepared.terms, value, progress);
  };
  auto recorded = co_await run_storage_task(core, record);
  // The store did not take the message, so the two early changes are undone. The file has its blob
  // again, and import_job can release it with the error.
  if (!recorded) {
    file.done = false;
    file.blob = blob;
    co_return std::unexpected(recorded.error());
  }
  co_return std::expected<void, CoreError>{};
}

}  // namespace

// Loads the target folder first, so a folder that cannot be loaded ends the job before a file is
// touched. After that the failure of one file does not end the job, but a failure to save that
// outcome does.
boost::asio::awaitable<std::expected<model::Job, CoreError>> import_job(Core core, model::Job job) {
  auto options = QP_CO_TRY(decode_import_options(job.options));
  if (job.target.folder_ids.empty())
    co_return std::unexpected(protocol_error("Import job has no target folder"));
  const LocalId folder_id = job.target.folder_ids.front();
  auto load = [folder_id](const Store& store) {
    return quillpost_store::get_folder(store, folder_id.value());
  };
  QP_CO_LET(auto folder, run_storage_task(core, load));
  const std::int64_t id = job.id.value();
  auto& files = options.files;

  for (std::size_t i = 0; i < files.size(); ++i) {
    ImportFile& file = files[i];
    // Files settled in an earlier run are passed over, so a resumed job does not import them
    // twice.
    if (file.handled()) continue;
    auto outcome = co_await import_one_file(core, id, folder_id, folder.id, &files, i);
    if (outcome) continue;
    // The file fails for good; its staged content is given back with the record of its error.
    file.error = outcome.error().message;
    // Copied before the reset: the saved options must no longer name the blob, while the same
    // store call has to know which one to give back.
    const std::optional<Fingerprint> release = file.blob;
    file.blob.reset();
    QP_CO_AWAIT_CHECK(save_import_progress(core, id, &files, release));
  }
  const auto progress = import_progress(files);
  // The job as a whole carries the error of the first failed file in list order. If the second and
  // fourth failed, it is the second's, even when that one failed in an earlier run.
  std::optional<std::string> first_error;
  for (const auto& file : files) {
    if (file.error) {
      first_error = file.error;
      break;
    }
  }
  auto finish = [id, &progress, &first_error](const Store& store) {
    return quillpost_store::finish_job(store, id, progress, first_error);
  };
  co_return co_await run_storage_task(core, finish);
}

}  // namespace quillpost_core::jobs
