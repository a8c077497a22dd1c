/*
 * Keeps copies of unsaved messages as files in one folder under the data directory, so that a
 * later run can find what an earlier one left. Each file name joins a run name, random per
 * process, to a message key. Saving writes a hidden staging file, renames it into place and then
 * removes copies of the same key from other runs. Listing skips the current run's files, and
 * forgetting removes a key whatever its run. The coroutines do this disk work on the blocking
 * pool.
 */
#include "quillpost_core/mail/compose/unsaved.hpp"
#include "quillpost_core/object/storage_tasks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

namespace quillpost_core::compose::unsaved {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".json";

// Dots and slashes are excluded, so a name cannot leave the folder and the first dot in a file
// name always separates run from key.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

CoreError not_kept() { return protocol_error("Could not keep the unsaved message on this computer"); }

// The key of a copy's file name "<run>.<key>.json", empty for any other name.
std::string_view key_of(std::string_view name) {
  // A leading dot marks a staging file, which must never be taken for a finished copy. For example
  // "r1.k2.json" gives "k2", while ".r1.k2.json.x" gives nothing.
  if (name.starts_with('.') || !name.ends_with(kSuffix)) return {};
  name.remove_suffix(kSuffix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

std::string_view run_of(std::string_view name) { return name.substr(0, name.find('.')); }

std::string random_name() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::mt19937_64 random(device());
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back(alphabet[pick(random)]);
  return out;
}

// Syncing the directory itself makes renames and removals in it durable; syncing a file does not
// cover its directory entry.
bool flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

bool write_all(int fd, std::string_view bytes) {
  // write may accept only part of the data: if 4 of 10 bytes are taken, the loop goes on with the
  // other 6. A result of zero counts as failure, which avoids looping forever.
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

fs::path copies_folder(const fs::path& data_dir) { return data_dir / "unsaved-messages"; }

// Chosen once on first use and fixed for the life of the process, which is how copies_left tells
// this run's copies from older ones.
const std::string& this_run() {
  static const std::string run = random_name();
  return run;
}

std::expected<void, CoreError> keep_copy(const fs::path& data_dir, std::string_view run, std::string_view key,
                                         std::string_view content) {
  if (!valid_name(key) || !valid_name(run))
    return std::unexpected(protocol_error("Invalid unsaved message key"));
  if (content.size() > kMaxCopyBytes) {
    return std::unexpected(protocol_error("The unsaved message is too large to keep on this computer"));
  }
  const fs::path folder = copies_folder(data_dir);
  // Creates only the last directory level, so data_dir must already exist. An existing entry is
  // accepted here and examined next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(not_kept());
  struct stat own {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused.
  if (::lstat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::unexpected(not_kept());

  const std::string name = std::string(run) + "." + std::string(key) + std::string(kSuffix);
  fs::path staging;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    staging = folder / ("." + name + "." + random_name());
    // O_EXCL guarantees a new file. Only a name collision leads to another attempt, up to eight;
    // other errors end the loop.
    fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(not_kept());
  // The content is synced before the rename, so the final name does not come to point at a
  // half-written file after a crash.
  bool written = write_all(fd, content) && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(staging.c_str(), (folder / name).c_str()) != 0) {
    ::unlink(staging.c_str());
    return std::unexpected(not_kept());
  }
  // The copy a restored message had under an earlier run is replaced by this one.
  std::error_code ec;
  // Runs only after the new copy is in place, so at no point is the message without a copy.
  // Staging files have an empty key and are left alone.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string other = entry.path().filename().string();
    if (other != name && key_of(other) == key) ::unlink(entry.path().c_str());
  }
  if (!flush_folder(folder)) return std::unexpected(not_kept());
  return {};
}

// Returns contents oldest first by modification time. A missing folder gives an empty list, and a
// file that cannot be read is skipped so that it does not hide the others.
std::expected<std::vector<std::string>, CoreError> copies_left(const fs::path& data_dir,
                                                               std::string_view run) {
  const fs::path folder = copies_folder(data_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::vector<std::string>{};
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Drops staging files, unrelated names and copies this run made itself, which belong to
    // messages still in use.
    if (key_of(name).empty() || run_of(name) == run) continue;
    std::error_code kind;
    if (!entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
    const auto size = entry.file_size(kind);
    if (kind || size > kMaxCopyBytes) continue;
    found.emplace_back(entry.last_write_time(kind), entry.path());
  }
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [when, path] : found) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    out.push_back(std::move(content));
  }
  return out;
}

std::expected<void, CoreError> forget_copy(const fs::path& data_dir, std::string_view key) {
  // Also rejects an empty key, which would otherwise equal the empty result key_of gives for
  // unrelated files and delete them.
  if (!valid_name(key)) return std::unexpected(protocol_error("Invalid unsaved message key"));
  const fs::path folder = copies_folder(data_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
  bool removed = true;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (key_of(entry.path().filename().string()) != key) continue;
    // A file that is already gone counts as removed. Other failures are remembered while the loop
    // goes on, so the remaining copies are still deleted.
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) removed = false;
  }
  if (ec || !removed || !flush_folder(folder)) {
    return std::unexpected(protocol_error("Could not remove the unsaved message from this computer"));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, CoreError>> keep_unsaved(Core core, std::string key,
                                                                    std::string content) {
  const fs::path dir = core.store().data_dir();
  // The references point into this coroutine's frame, which stays alive while the blocking task is
  // awaited. The same holds for the two coroutines below.
  auto work = [&dir, &key, &content] { return keep_copy(dir, this_run(), key, content); };
  auto kept = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return kept;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> unsaved_left(Core core) {
  const fs::path dir = core.store().data_dir();
  auto work = [&dir] { return copies_left(dir, this_run()); };
  auto left = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return left;
}

boost::asio::awaitable<std::expected<void, CoreError>> forget_unsaved(Core core, std::string key) {
  const fs::path dir = core.store().data_dir();
  auto work = [&dir, &key] { return forget_copy(dir, key); };
  auto forgotten = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return forgotten;
}

}  // namespace quillpost_core::compose::unsaved
