/*
 * Exports messages as .eml files into an existing folder, with a stored job that keeps track of
 * how far it got. export_messages checks the selection, records the job with its ids, folder and a
 * count of zero, and hands the id to spawn_job. export_job later works from that record: it reads
 * a message in a storage task, writes the file on the blocking pool, then saves the higher count.
 * A run that stops between the last two steps meets its own file again, which write_export_file
 * accepts when the content is the same. The import job uses the encode and decode functions here
 * too.
 */
#include "quillpost_platform/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "compose_internal.hpp"
#include "core_task_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/jobs/file_jobs.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::jobs {

namespace model = quillpost_contracts::model;
namespace json = quillpost_contracts::json;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;
using quillpost_store::StoreError;

namespace {

// Goes through JSON text: the options are written out by their own codec and parsed again as a
// generic value, which is the form a job record holds.
template <class T>
std::expected<model::JsonValue, CoreError> encode(const T& options) {
  auto value = json::read_json<model::JsonValue>(json::to_json_text(options));
  if (!value) return std::unexpected(protocol_error("Cannot encode job"));
  return std::move(*value);
}

// The way back from encode. A stored value that does not fit T ends in a protocol error with the
// caller's `refusal` as its text.
template <class T>
std::expected<T, CoreError> decode(const model::JsonValue& value, std::string_view refusal) {
  auto options = json::read_json<T>(json::to_json_text(value));
  if (!options) return std::unexpected(protocol_error(refusal));
  return std::move(*options);
}

/// Closes the descriptor when it goes, and removes the temporary name unless it was kept.
struct TemporaryFile {
  // Zero is a valid descriptor, so -1 stands for "not open" and the destructor tests for >= 0.
  int fd = -1;
  // Empty means there is no name to remove, either because no file was created or because it has
  // been moved to its final name.
  std::string path;
  ~TemporaryFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// True only when every byte was written and fsync succeeded, so the caller may give the file its
// final name afterwards. Empty content skips the first loop and is still synced.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take less than it was given: if 4096 of 10000 bytes went out, the next round
    // offers the remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The suffix need not be unique. The caller opens the name with O_EXCL and tries another one when
// it is taken.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread, so workers of the blocking pool can draw names at the same time without
  // a lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the - 1: the 62 characters have the indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[pick(engine)]);
  return out;
}

// Moves `from` to `to` without ever replacing a file there.
bool rename_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Just these two errors lead to the hard link. Any other one, such as EEXIST for a name already
  // taken, is a refusal.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Whether the file already at `path` holds exactly `content`. Only a regular file is read, never through
// a symbolic link (nor a device or pipe that a link could stand for), and in bounded pieces: a file of
// another size differs without being read at all.
std::expected<bool, CoreError> holds_same_content(const std::string& path, std::string_view content) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer. O_NOFOLLOW makes a symbolic
  // link fail with ELOOP, which is answered below as "different content" and not as an error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link (or anything else in the way that cannot be opened as a file) is not our export.
    if (errno == ELOOP || errno == ENXIO) return false;
    return std::unexpected(protocol_error("Cannot read existing export"));
  }
  // Declared after the descriptor is known to be valid, so it closes the file on every return
  // below and never closes -1.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // A directory can be opened for reading, so it has to be caught here. It is reported as an
  // error, while a pipe or device merely counts as different.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))
    return std::unexpected(protocol_error("Cannot read existing export"));
  if (!S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) != content.size()) return false;
  char buffer[65536];
  // Bytes found equal so far. It never passes content.size(), which keeps the unsigned subtraction
  // in the loop from wrapping.
  std::size_t compared = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(protocol_error("Cannot read existing export"));
    }
    if (got == 0) break;
    const auto length = static_cast<std::size_t>(got);
    // The file grew while it was read: it is not the content any more.
    if (length > content.size() - compared) return false;
    if (content.substr(compared, length) != std::string_view(buffer, length)) return false;
    compared += length;
  }
  // A file that shrank during the reading ends the loop early: with 100 bytes expected and 60
  // read, all of them equal, the answer is still false.
  return compared == content.size();
}

// The raw content of a message, from the store alone. Errors: "NotFound" for a message that is gone;
// "Protocol" "Local storage operation failed" for one whose content the store does not hold (never
// downloaded, or evicted); the converted store error of the read.
std::expected<std::string, CoreError> read_export_content(const Store& store, LocalId message) {
  auto row = quillpost_store::get_message(store, message.value());
  if (!row) return std::unexpected(storage_error_to_core(row.error()));
  if (!row->body_cached) return std::unexpected(protocol_error(texts::kLocalStorageFailed));
  auto record = quillpost_store::load_message_record(store, message.value());
  // The message row was found above, so a missing record means that the content is not held here.
  // It must not be reported as a message that is gone.
  if (!record && record.error() == StoreError::not_found())
    return std::unexpected(protocol_error(texts::kLocalStorageFailed));
  if (!record) return std::unexpected(storage_error_to_core(record.error()));
  return compose::detail::read_message_body(store, *record);
}

}  // namespace

std::expected<model::JsonValue, CoreError> encode_export_options(const ExportOptions& options) {
  return encode(options);
}

// Serves imports: the list is wrapped in ImportOptions, the type that decode_import_options reads
// back.
std::expected<model::JsonValue, CoreError> encode_job(const std::vector<ImportFile>& files) {
  return encode(ImportOptions{files});
}

std::expected<ExportOptions, CoreError> decode_export_options(const model::JsonValue& value) {
  return decode<ExportOptions>(value, "Invalid export job");
}

std::expected<ImportOptions, CoreError> decode_import_options(const model::JsonValue& value) {
  return decode<ImportOptions>(value, "Invalid import job");
}

// Answers the one account that all the messages belong to. The first id sets it and each later one
// must match, so accounts 5, 5, 7 are refused at the third id. A message that cannot be loaded
// ends the check with the store's error.
std::expected<LocalId, StoreError> check_export_selection(const Store& store,
                                                          const std::vector<LocalId>& ids) {
  std::optional<LocalId> account;
  for (const LocalId id : ids) {
    auto message = QP_TRY(quillpost_store::get_message(store, id.value()));
    if (account && *account != message.account_id)
      return std::unexpected(StoreError::invalid("Export messages from one account at a time"));
    account = message.account_id;
  }
  // Still unset only when `ids` was empty, as the loop either sets it or returns.
  if (!account) return std::unexpected(StoreError::not_found());
  return *account;
}

boost::asio::awaitable<std::expected<model::Job, CoreError>> export_messages(Core core,
                                                                             std::vector<LocalId> ids,
                                                                             std::string dir) {
  // The upper limit also keeps the narrowing of the size to 32 bits below free of loss.
  if (ids.empty() || ids.size() > 256)
    co_return std::unexpected(protocol_error("Select between 1 and 256 messages"));
  auto options = QP_CO_TRY(encode_export_options(ExportOptions{ids, dir, 0}));
  auto check = [&ids](const Store& store) { return check_export_selection(store, ids); };
  QP_CO_LET(auto account, run_storage_task(core, check));
  model::Scope scope;
  scope.account_id = account;
  const auto total = static_cast<std::uint32_t>(ids.size());
  auto record = [&scope, &options, total](const Store& store) {
    // The scope is passed as both source and target, so the two sides of an export job name the
    // same account.
    return quillpost_store::create_job(store, model::JobKind::ExportFile, scope, scope, options, total);
  };
  QP_CO_LET(auto job, run_storage_task(core, record));
  // The job has to be recorded first, because the runner gets just the id and loads the rest from
  // the store. The caller receives the job as it was created, without waiting for the export.
  spawn_job(core, job.id);
  co_return job;
}

// Writes to a temporary name in the same folder and renames at the end, so the final name never
// shows a half-written file. Message 42 becomes "42.eml". Blocks on file access and fsync, so call
// it from a worker thread.
std::expected<void, CoreError> write_export_file(const std::filesystem::path& dir, LocalId id,
                                                 std::string_view content) {
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
    return std::unexpected(protocol_error("Choose an existing export folder"));
  const std::string target = (dir / (std::to_string(id.value()) + ".eml")).string();
  struct stat present {};
  // lstat looks at the name itself, so even a symbolic link that leads nowhere counts as present.
  if (::lstat(target.c_str(), &present) == 0) {
    // Equal content is a success without writing, which lets a repeated run pass over a file that
    // it finished before.
    if (QP_TRY(holds_same_content(target, content))) return {};
    return std::unexpected(protocol_error("Export file already exists with different content"));
  }
  // From here on each early return closes the descriptor and removes the temporary name through
  // the destructor.
  TemporaryFile temporary;
  // Only a name that is already taken is worth another attempt. Any other error, such as a full
  // disk or a folder without write permission, ends the loop.
  for (int attempt = 0; attempt < 16 && temporary.fd < 0; ++attempt) {
    const std::string candidate = (dir / (".tmp" + random_suffix())).string();
    temporary.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (temporary.fd >= 0) {
      // Set only after O_EXCL has proved that this call created the file. Set earlier, a failed
      // attempt would make the destructor delete a file that belongs to someone else.
      temporary.path = candidate;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (temporary.fd < 0) return std::unexpected(protocol_error("Cannot create export file"));
  if (!write_all(temporary.fd, content)) return std::unexpected(protocol_error("Cannot write export file"));
  // The lstat above is not enough, since another process may create the target while the content
  // is written. The rename itself must refuse it.
  if (!rename_without_replacing(temporary.path, target))
    return std::unexpected(protocol_error("Could not finish export without overwriting a file"));
  temporary.path.clear();  // the file has its name now
  return {};
}

// Starts at the stored count: with five ids and `completed` at 2, the next message is ids[2], the
// third. The first failure ends the run and leaves the count at the last file that was saved.
boost::asio::awaitable<std::expected<model::Job, CoreError>> export_job(Core core, model::Job job) {
  auto options = QP_CO_TRY(decode_export_options(job.options));
  const std::int64_t id = job.id.value();
  const std::uint64_t n = options.ids.size();
  const auto progress_at = [n](std::uint64_t done) {
    return model::JobProgress{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(done), 0, 0};
  };
  while (options.completed < n) {
    const LocalId message = options.ids[options.completed];
    auto read = [message](const Store& store) { return read_export_content(store, message); };
    QP_CO_LET(auto content, quillpost_core::detail::run_core_task(core, read));
    const std::filesystem::path dir = options.dir;
    auto write = [&dir, message, &content]() { return write_export_file(dir, message, content); };
    QP_CO_AWAIT_CHECK(run_blocking_task(core.blocking_pool(), "Export worker stopped", write));
    // Raised only once the file has its final name. In the other order an interruption could skip
    // a message that was never written.
    options.completed += 1;
    auto value = QP_CO_TRY(encode_export_options(options));
    const auto progress = progress_at(options.completed);
    auto save = [id, &value, &progress](const Store& store) {
      return quillpost_store::save_job_progress(store, id, value, progress);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, save));
  }
  // A job whose files were all written before it could be finished skips the loop and comes
  // straight here.
  const auto progress = progress_at(options.completed);
  auto finish = [id, &progress](const Store& store) {
    return quillpost_store::finish_job(store, id, progress, std::nullopt);
  };
  co_return co_await run_storage_task(core, finish);
}

}  // namespace quillpost_core::jobs
