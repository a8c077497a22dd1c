#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_platform/result.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blobs_internal.hpp"
#include "message_statements_internal.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "store_internal.hpp"

namespace quillpost_store::blobs {

using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::fingerprint_to_hex;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

Fingerprint address_of(std::span<const std::uint8_t> bytes) {
  return fingerprint_of(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

StoreError io_from_errno() { return StoreError::io_errno(errno); }

std::expected<void, StoreError> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(io_from_errno());
  }
  return {};
}

std::expected<void, StoreError> fsync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_from_errno());
  return fsync_fd(fd.get());
}

std::expected<void, StoreError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_from_errno());
    }
    if (n == 0) return std::unexpected(StoreError::io_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The whole file in one block of its size, read straight into it: grown by doubling instead, the
// vector of a body of a few megabytes passed through a row of smaller blocks on the reading thread's
// heap, whose room that heap kept after the file was let go.
// `Bytes` is a contiguous container of bytes (a vector of them, or a string for a shared buffer).
template <class Bytes>
std::expected<Bytes, StoreError> read_file_into(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_from_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_from_errno());
  // One byte more than the size, so that the end of the file is seen without growing the block.
  Bytes out(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 65536));
    ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_from_errno());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

std::expected<std::vector<std::uint8_t>, StoreError> read_file(const std::filesystem::path& path) {
  return read_file_into<std::vector<std::uint8_t>>(path);
}

// From this size on a blob file's bytes are handed to the disk as soon as they are written.
constexpr std::size_t kWrittenBackEarly = 1024 * 1024;

// Whether the file of `fd` holds exactly `bytes`, read from its start in blocks.
std::expected<bool, StoreError> file_holds(int fd, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> block(std::min<std::size_t>(bytes.size(), 1024 * 1024) + 1);
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_from_errno());
    }
    if (n == 0) return at == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - at || std::memcmp(block.data(), bytes.data() + at, got) != 0) return false;
    at += got;
  }
}

// The directories of `dir` and above it that do not exist yet, `dir` first.
std::vector<std::filesystem::path> missing_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto d = dir; !d.empty() && d != d.parent_path() && !std::filesystem::exists(d, ec);
       d = d.parent_path())
    missing.push_back(d);
  return missing;
}

// Creates a fresh ".tmp" + six random characters file next to `final_path`.
std::expected<std::pair<int, std::filesystem::path>, StoreError> create_temporary(
    const std::filesystem::path& dir) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[random() % (sizeof alphabet - 1)]);
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // A shared lock for as long as the file is open: it tells a writer still at work from the
      // file of a process that died before its rename (see remove_abandoned_temporaries). A clean-up
      // that took the file in the instant before the lock has removed it: then another name is taken.
      while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
      }
      struct stat info {};
      if (::fstat(fd, &info) == 0 && info.st_nlink > 0) return std::pair{fd, path};
      ::close(fd);
      continue;
    }
    if (errno != EEXIST && errno != EINTR) return std::unexpected(io_from_errno());
  }
  return std::unexpected(StoreError::io_errno(EEXIST));
}

// Moves `from` to `to` unless `to` exists. True when it was moved, false when `to` existed.
std::expected<bool, StoreError> rename_no_replace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io_from_errno());
  // File systems without the flag: link, then unlink.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(io_from_errno());
  }
  ::unlink(from.c_str());
  return true;
}

constexpr std::string_view unreferenced_batch_sql =
    "SELECT hash FROM blobs b WHERE refcount=0 "
    "AND NOT EXISTS(SELECT 1 FROM messages WHERE blob_hash=b.hash) "
    "AND NOT EXISTS(SELECT 1 FROM events WHERE ical_blob_hash=b.hash) "
    "AND NOT EXISTS(SELECT 1 FROM contacts WHERE vcard_blob_hash=b.hash) "
    "AND NOT EXISTS(SELECT 1 FROM contacts WHERE photo_blob_hash=b.hash) "
    "AND NOT EXISTS(SELECT 1 FROM tasks WHERE vtodo_blob_hash=b.hash) "
    "AND NOT EXISTS(SELECT 1 FROM job_items WHERE fingerprint=b.hash) "
    "AND NOT EXISTS(SELECT 1 FROM message_images WHERE image_blob_hash=b.hash) "
    "AND NOT EXISTS(SELECT 1 FROM message_images WHERE message_blob_hash=b.hash) "
    "LIMIT 64";

}  // namespace

std::expected<BlobLockGuard, StoreError> take_blob_lock(const Store& store) {
  auto& blob_lock = store.state().blob_lock;
  std::unique_lock lock(blob_lock.mutex);
  if (blob_lock.poisoned) return std::unexpected(StoreError::conflict("Blob lock poisoned"));
  return BlobLockGuard(std::move(lock), blob_lock.poisoned);
}

std::filesystem::path blob_path(const std::filesystem::path& data_dir, const Fingerprint& address) {
  std::string hex = fingerprint_to_hex(address);
  return data_dir / "blobs" / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

namespace {

bool older_than(const struct stat& info, std::chrono::seconds min_age) {
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - changed >= min_age;
}

// Removes one temporary file when nobody holds it and it is old enough; true when it went.
bool remove_if_abandoned(const std::filesystem::path& path, std::chrono::seconds min_age) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !older_than(named, min_age))
    return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  // A writer holds its temporary file locked until it renames or removes it: only files nobody
  // holds were left by a process that stopped half-way. The name must still be the file locked
  // (another clean-up may have removed it and a writer made a new one of the same name).
  struct stat held {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      held.st_ino == named.st_ino && held.st_dev == named.st_dev && older_than(held, min_age)) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

// The calling thread yields the processor and the disk to every other thread of the system.
void lower_own_priority() {
  struct sched_param none {};
  (void)::sched_setscheduler(0, SCHED_IDLE, &none);
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  constexpr int kWhoProcess = 1;  // the calling thread when the id is 0
  constexpr int kClassIdle = 3;
  constexpr int kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

}  // namespace

std::uint64_t remove_abandoned_temporaries(const std::filesystem::path& data_dir,
                                           std::chrono::seconds min_age, std::stop_token stop) {
  std::uint64_t removed = 0;
  std::error_code ec;
  const auto root = data_dir / "blobs";
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
    if (it.depth() > 2) {
      it.disable_recursion_pending();
      continue;
    }
    const auto& path = it->path();
    if (!path.filename().string().starts_with(".tmp")) continue;
    if (remove_if_abandoned(path, min_age)) ++removed;
  }
  return removed;
}

struct TemporaryCleanup::Impl {
  std::uint64_t removed = 0;
  std::jthread worker;
};

TemporaryCleanup::TemporaryCleanup(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TemporaryCleanup::TemporaryCleanup(TemporaryCleanup&&) noexcept = default;
TemporaryCleanup& TemporaryCleanup::operator=(TemporaryCleanup&&) noexcept = default;
TemporaryCleanup::~TemporaryCleanup() = default;  // the jthread asks the walk to stop and joins it

TemporaryCleanup TemporaryCleanup::start(std::filesystem::path data_dir, std::chrono::seconds min_age) {
  auto impl = std::make_unique<Impl>();
  // The count lives in the heap object, which stays put when the handle moves.
  std::uint64_t* removed = &impl->removed;
  impl->worker = std::jthread([removed, dir = std::move(data_dir), min_age](std::stop_token stop) {
    lower_own_priority();
    *removed = remove_abandoned_temporaries(dir, min_age, std::move(stop));
  });
  return TemporaryCleanup(std::move(impl));
}

std::uint64_t TemporaryCleanup::wait() {
  if (!impl_) return 0;
  if (impl_->worker.joinable()) impl_->worker.join();
  return impl_->removed;
}

std::expected<Fingerprint, StoreError> write_blob_file(const Store& store,
                                                       std::span<const std::uint8_t> bytes) {
  return write_addressed_blob_file(store, bytes, address_of(bytes));
}

std::expected<Fingerprint, StoreError> write_addressed_blob_file(const Store& store,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const Fingerprint& address) {
  const auto final_path = blob_path(store.data_dir(), address);
  const auto dir = final_path.parent_path();
  if (dir.empty()) return std::unexpected(StoreError::invalid("Blob path"));
  std::error_code ec;
  const auto made = missing_directories(dir);
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec));

  bool exists = std::filesystem::exists(final_path, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  if (exists) {
    // Content already on disk is verified, not rewritten; a file that fails its check (a torn
    // write, a damaged disk block) is replaced below by the good bytes we hold now.
    auto stored = read_file(final_path);
    if (stored && address_of(*stored) == address) {
      // A sound file under a given address that holds other bytes: the address was not theirs.
      if (!same_bytes(*stored, bytes)) {
        return std::unexpected(StoreError::conflict("Blob content does not match address"));
      }
      return address;
    }
  }
  {
    auto temporary = QP_TRY(create_temporary(dir));
    const int raw_fd = temporary.first;
    const std::filesystem::path temp_path = temporary.second;
    auto cleanup_and_fail = [&](StoreError error) -> std::expected<Fingerprint, StoreError> {
      ::unlink(temp_path.c_str());
      return std::unexpected(std::move(error));
    };
    Fd fd(raw_fd);
    if (auto written = write_all(fd.get(), bytes); !written) return cleanup_and_fail(written.error());
    // A large file's bytes go to the disk while it is checked, so that its sync below waits for less.
    if (bytes.size() >= kWrittenBackEarly) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // The file read back must hold bytes of this address: the bytes' own address, and the file holding them
    // byte for byte. Checked before the file gets its name, so that no name is ever given to other bytes.
    const auto holds = file_holds(fd.get(), bytes);
    if (!holds) return cleanup_and_fail(holds.error());
    if (!*holds || address_of(bytes) != address)
      return cleanup_and_fail(StoreError::conflict("Blob content does not match address"));
    // The content must be on stable storage before its name can appear.
    if (auto synced = fsync_fd(fd.get()); !synced) return cleanup_and_fail(synced.error());
    // Renamed while still open (and locked), so that no opening takes the file for abandoned.
    bool named = true;
    if (exists) {
      if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return cleanup_and_fail(io_from_errno());
    } else {
      auto moved = rename_no_replace(temp_path, final_path);
      if (!moved) return cleanup_and_fail(moved.error());
      named = *moved;
      if (!named) ::unlink(temp_path.c_str());  // another writer stored the same content
    }
    // And the new name must be durable before a row can point at it, with the name of each directory on
    // its way that was made for it.
    QP_CHECK(fsync_directory(dir));
    for (const auto& directory : made) {
      QP_CHECK(fsync_directory(directory.parent_path()));
    }
    if (!named) {
      // The file another writer stored is read back instead.
      auto stored = QP_TRY(read_file(final_path));
      if (address_of(stored) != address) {
        return std::unexpected(StoreError::conflict("Blob content does not match address"));
      }
    }
    // Durable and checked, the file's pages leave the page cache (clean now, they can): a first sync writes
    // gigabytes of bodies that nobody reads now, and kept there they would push out what the system reads,
    // this store's own database among it.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  return address;
}

std::expected<std::vector<Fingerprint>, StoreError> write_blob_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents) {
  std::vector<Fingerprint> addresses;
  addresses.reserve(contents.size());
  for (const auto& bytes : contents) addresses.push_back(address_of(bytes));
  QP_CHECK(write_addressed_blob_files(store, contents, addresses));
  return addresses;
}

namespace {

// Runs `work(i)` for every i below `count` on up to four threads (this one among them; one more for each
// eight items), thread t taking t, t + n, t + 2n, ... for n threads; returns once all have run.
template <class Work>
void for_each_on_threads(std::size_t count, const Work& work) {
  constexpr std::size_t kThreads = 4;
  const std::size_t threads = std::min(kThreads, count / 8 + 1);
  auto run = [&](std::size_t first) {
    for (std::size_t i = first; i < count; i += threads) work(i);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run, t);
  run(0);
}

}  // namespace

struct UnsyncedBlobFiles::Impl {
  struct Pending {
    Fingerprint address;
    std::filesystem::path final_path;
    std::filesystem::path temp_path;  // empty once named
    std::unique_ptr<Fd> fd;
    bool replace = false;
    bool named = false;  // this call gave the content its final name (no file was there)
  };
  std::vector<Pending> pending;
  std::vector<Fingerprint> found_sound;  // contents a write found stored already, its bytes compared
  bool finished = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Temporaries never named are removed while still open, so that no clean-up can meet them unlocked.
  ~Impl() {
    for (const auto& file : pending) {
      if (!file.temp_path.empty()) ::unlink(file.temp_path.c_str());
    }
  }

  // Takes back what a call that failed half-way left: temporary files, and the names it made when
  // `names` (a later write must not find such a name and skip the sync).
  void undo(bool names) {
    for (auto& file : pending) {
      if (!file.temp_path.empty()) ::unlink(file.temp_path.c_str());
      file.temp_path.clear();
      if (names && file.named) ::unlink(file.final_path.c_str());
    }
  }

  [[nodiscard]] bool holds(const Fingerprint& address) const {
    return std::ranges::any_of(pending, [&](const Pending& file) { return file.address == address; });
  }

  // Writes a temporary file for each content of `slots` (indices into `contents`) whose address has no
  // sound file yet, beside the file's final name, locked and left open. What was written is added to
  // `pending` even when another content failed, so that undo takes it back.
  std::expected<void, StoreError> write(const Store& store,
                                        std::span<const std::span<const std::uint8_t>> contents,
                                        std::span<const Fingerprint> addresses,
                                        std::span<const std::size_t> slots);

  // Removes the temporaries whose address is not among `keep`.
  void keep_only(std::span<const Fingerprint> keep) {
    std::erase_if(pending, [&](const Pending& file) {
      if (std::ranges::find(keep, file.address) != keep.end()) return false;
      if (!file.temp_path.empty()) ::unlink(file.temp_path.c_str());
      return true;
    });
  }

  // Gives every temporary its final name; its content and name become durable in finish_blob_files.
  std::expected<void, StoreError> name() {
    for (auto& file : pending) {
      if (file.temp_path.empty()) continue;
      if (file.replace) {
        if (::rename(file.temp_path.c_str(), file.final_path.c_str()) != 0)
          return std::unexpected(io_from_errno());
      } else {
        auto moved = QP_TRY(rename_no_replace(file.temp_path, file.final_path));
        if (!moved) ::unlink(file.temp_path.c_str());  // another writer stored the same content
        file.named = moved;
      }
      file.temp_path.clear();
    }
    return {};
  }
};

std::expected<void, StoreError> UnsyncedBlobFiles::Impl::write(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses, std::span<const std::size_t> slots) {
  // The files are written on a few threads at once, each taking every n-th content; what each wrote
  // goes into its content's own slot, so that a failure takes back every file of the call.
  using Written = std::optional<std::expected<Pending, StoreError>>;
  std::vector<Written> written(slots.size());
  auto write_one = [&](std::size_t slot) {
    const std::size_t i = slots[slot];
    const auto& bytes = contents[i];
    const Fingerprint& address = addresses[i];
    auto final_path = blob_path(store.data_dir(), address);
    const auto dir = final_path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      written[slot] = std::unexpected(StoreError::io(ec));
      return;
    }
    const bool exists = std::filesystem::exists(final_path, ec);
    if (ec) {
      written[slot] = std::unexpected(StoreError::io(ec));
      return;
    }
    if (exists) {
      auto stored = read_file(final_path);
      if (stored && address_of(*stored) == address) {
        if (!same_bytes(*stored, bytes))
          written[slot] = std::unexpected(StoreError::conflict("Blob content does not match address"));
        return;
      }
    }
    auto temporary = create_temporary(dir);
    if (!temporary) {
      written[slot] = std::unexpected(temporary.error());
      return;
    }
    Pending file{address, std::move(final_path), temporary->second, std::make_unique<Fd>(temporary->first),
                 exists};
    if (auto done = write_all(file.fd->get(), bytes); !done) {
      ::unlink(file.temp_path.c_str());
      written[slot] = std::unexpected(done.error());
      return;
    }
    // The disk may take the bytes from now on; the sync that makes them durable waits for less.
    (void)::sync_file_range(file.fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    written[slot] = std::move(file);
  };
  for_each_on_threads(slots.size(), write_one);
  std::optional<StoreError> failure;
  for (std::size_t slot = 0; slot < written.size(); ++slot) {
    if (!written[slot]) {
      found_sound.push_back(addresses[slots[slot]]);
      continue;
    }
    auto& outcome = *written[slot];
    if (!outcome) {
      if (!failure) failure = std::move(outcome.error());
      continue;
    }
    pending.push_back(std::move(*outcome));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

UnsyncedBlobFiles::UnsyncedBlobFiles() : impl_(std::make_unique<Impl>()) {}
UnsyncedBlobFiles::UnsyncedBlobFiles(UnsyncedBlobFiles&&) noexcept = default;
UnsyncedBlobFiles& UnsyncedBlobFiles::operator=(UnsyncedBlobFiles&&) noexcept = default;
UnsyncedBlobFiles::~UnsyncedBlobFiles() = default;

bool UnsyncedBlobFiles::holds_temporary(const Fingerprint& address) const {
  return std::ranges::any_of(impl_->pending, [&](const Impl::Pending& file) {
    return file.address == address && !file.temp_path.empty();
  });
}

namespace {

// The index of each content's first occurrence, in the order given: each content is written once.
std::vector<std::size_t> first_occurrences(std::span<const Fingerprint> addresses) {
  std::vector<std::size_t> unique;
  unique.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (std::ranges::none_of(unique, [&](std::size_t u) { return addresses[u] == addresses[i]; }))
      unique.push_back(i);
  }
  return unique;
}

}  // namespace

std::expected<UnsyncedBlobFiles, StoreError> write_blob_temporaries(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses) {
  if (addresses.size() != contents.size()) return std::unexpected(StoreError::invalid("Blob addresses"));
  UnsyncedBlobFiles files;
  if (auto done = files.impl_->write(store, contents, addresses, first_occurrences(addresses)); !done) {
    files.impl_->undo(false);
    return std::unexpected(done.error());
  }
  return files;
}

std::expected<void, StoreError> name_blob_files(const Store& store, UnsyncedBlobFiles& files,
                                                std::span<const std::span<const std::uint8_t>> contents,
                                                std::span<const Fingerprint> addresses) {
  if (addresses.size() != contents.size()) return std::unexpected(StoreError::invalid("Blob addresses"));
  auto& impl = *files.impl_;
  if (impl.finished) return std::unexpected(StoreError::invalid("Blob files already finished"));
  impl.keep_only(addresses);
  // A content without a temporary of its own may have been taken since it was written ahead, or its
  // file found sound then collected since. A file found sound and still there is whole (since then its
  // name can only have been given to a whole file again), so only the others are read and written.
  std::vector<std::size_t> missing;
  for (std::size_t i : first_occurrences(addresses)) {
    const Fingerprint& address = addresses[i];
    if (impl.holds(address)) continue;
    std::error_code ec;
    if (std::ranges::find(impl.found_sound, address) != impl.found_sound.end() &&
        std::filesystem::exists(blob_path(store.data_dir(), address), ec))
      continue;
    missing.push_back(i);
  }
  auto named = [&]() -> std::expected<void, StoreError> {
    QP_CHECK(impl.write(store, contents, addresses, missing));
    return impl.name();
  }();
  if (!named) impl.undo(false);
  return named;
}

std::expected<UnsyncedBlobFiles, StoreError> start_addressed_blob_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses) {
  UnsyncedBlobFiles files;
  QP_CHECK(name_blob_files(store, files, contents, addresses));
  return files;
}

std::expected<void, StoreError> finish_blob_files(UnsyncedBlobFiles& files) {
  auto& impl = *files.impl_;
  if (impl.finished) return std::unexpected(StoreError::invalid("Blob files already finished"));
  impl.finished = true;
  if (impl.pending.empty()) return {};
  // Each file is read back on a few threads at once while this one waits for the disk: the read gives
  // the pages the sync writes, whether it runs before, during or after it.
  std::vector<std::expected<void, StoreError>> checked(impl.pending.size());
  std::jthread reading([&] {
    for_each_on_threads(impl.pending.size(), [&](std::size_t i) {
      const auto& file = impl.pending[i];
      auto stored = read_file(file.final_path);
      if (!stored) {
        checked[i] = std::unexpected(stored.error());
      } else if (address_of(*stored) != file.address) {
        checked[i] = std::unexpected(StoreError::conflict("Blob content does not match address"));
      }
    });
  });
  // Contents and names must be durable before a row can point at them.
  int synced = 0;
  while ((synced = ::syncfs(impl.pending.front().fd->get())) != 0 && errno == EINTR) {
  }
  const int sync_errno = errno;
  reading.join();
  if (synced != 0) {
    impl.undo(true);
    return std::unexpected(StoreError::io_errno(sync_errno));
  }
  // The first failure in the files' order is the answer. Once durable and checked, a file's pages leave
  // the page cache (clean now, they can): a first sync writes gigabytes of bodies that nobody reads now,
  // and kept there they would push out what the system reads, this store's own database among it. The
  // file read again later comes from the disk.
  for (std::size_t i = 0; i < impl.pending.size(); ++i) {
    auto& file = impl.pending[i];
    if (checked[i]) (void)::posix_fadvise(file.fd->get(), 0, 0, POSIX_FADV_DONTNEED);
    file.fd.reset();
  }
  for (auto& check : checked) {
    if (!check) return check;
  }
  return {};
}

std::expected<void, StoreError> write_addressed_blob_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses) {
  if (addresses.size() != contents.size()) return std::unexpected(StoreError::invalid("Blob addresses"));
  if (contents.size() == 1) {
    QP_CHECK(write_addressed_blob_file(store, contents.front(), addresses.front()));
    return {};
  }
  auto files = QP_TRY(start_addressed_blob_files(store, contents, addresses));
  return finish_blob_files(files);
}

std::expected<int, StoreError> retain_blob_row(Database& db, const Fingerprint& address, std::int64_t size) {
  mail_internal::StatementCache sc(db);
  return mail_internal::retain_blob_row(sc, address, size);
}

std::expected<Fingerprint, StoreError> put_blob(const Store& store, std::span<const std::uint8_t> bytes) {
  QP_CHECK(take_blob_lock(store));
  auto address = write_blob_file(store, bytes);
  if (!address) return address;
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(retain_blob_row(writer.db(), *address, static_cast<std::int64_t>(bytes.size())));
  return address;
}

std::expected<std::vector<Fingerprint>, StoreError> put_blobs(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents) {
  if (contents.empty()) return std::vector<Fingerprint>{};
  QP_CHECK(take_blob_lock(store));
  auto addresses = QP_TRY(write_blob_files(store, contents));
  QP_CHECK(
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        for (std::size_t i = 0; i < contents.size(); ++i) {
          QP_CHECK(retain_blob_row(db, addresses[i], static_cast<std::int64_t>(contents[i].size())));
        }
        return {};
      }));
  return addresses;
}

std::expected<void, StoreError> release_blob(const Store& store, const Fingerprint& address) {
  auto writer = QP_TRY(writer_connection(store));
  auto changed = QP_TRY(raw_sql(writer.db())
                            .execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                     BlobParam{address.bytes}));
  if (changed == 0) return std::unexpected(StoreError::conflict("Blob is not retained"));
  return {};
}

std::expected<std::vector<std::uint8_t>, StoreError> read_blob(const Store& store,
                                                               const Fingerprint& address) {
  auto bytes = read_file(blob_path(store.data_dir(), address));
  if (!bytes) return bytes;
  if (address_of(*bytes) != address) {
    return std::unexpected(StoreError::conflict("Blob integrity check failed"));
  }
  return bytes;
}

std::expected<SharedBytes, StoreError> read_blob_shared(const Store& store, const Fingerprint& address) {
  auto bytes = QP_TRY(read_file_into<std::string>(blob_path(store.data_dir(), address)));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (address_of(std::span<const std::uint8_t>(data, bytes.size())) != address) {
    return std::unexpected(StoreError::conflict("Blob integrity check failed"));
  }
  return std::make_shared<const std::string>(std::move(bytes));
}

std::expected<std::vector<std::uint8_t>, StoreError> read_blob_limited(const Store& store,
                                                                       const Fingerprint& address,
                                                                       std::uint64_t limit) {
  Fd fd(::open(blob_path(store.data_dir(), address).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_from_errno());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_from_errno());
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(StoreError::invalid("Resource exceeds size limit"));
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_from_errno());
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
    if (out.size() > limit) return std::unexpected(StoreError::invalid("Resource exceeds size limit"));
  }
  if (address_of(out) != address) return std::unexpected(StoreError::conflict("Blob integrity check failed"));
  return out;
}

std::expected<std::uint64_t, StoreError> collect_garbage(const Store& store) {
  std::uint64_t total = 0;
  for (;;) {
    std::uint64_t deleted = 0;
    {
      QP_CHECK(take_blob_lock(store));
      auto writer = QP_TRY(writer_connection(store));
      Database& db = writer.db();
      auto batch = [&]() -> std::expected<void, StoreError> {
        if (auto begun = begin_immediate(db); !begun) return begun;
        std::vector<std::vector<std::uint8_t>> hashes;
        {
          auto stmt = QP_TRY(raw_sql(db).prepare(unreferenced_batch_sql));
          for (;;) {
            auto row = QP_TRY(stmt.step());
            if (!row) break;
            auto hash = QP_TRY(stmt.get<std::vector<std::uint8_t>>(0));
            hashes.push_back(std::move(hash));
          }
        }
        for (const auto& hash : hashes) {
          if (hash.size() != 32) return std::unexpected(StoreError::invalid("Blob hash length"));
          Fingerprint address;
          std::copy(hash.begin(), hash.end(), address.bytes.begin());
          auto path = blob_path(store.data_dir(), address);
          if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(io_from_errno());
          }
          QP_CHECK(raw_sql(db).execute("DELETE FROM blobs WHERE hash=?1", BlobParam{address.bytes}));
          ++deleted;
        }
        return commit_transaction(db);
      };
      if (auto done = batch(); !done) {
        rollback_if_in_transaction(db);
        return std::unexpected(done.error());
      }
    }
    total += deleted;
    if (deleted == 0) return total;
    std::this_thread::yield();
  }
}

}  // namespace quillpost_store::blobs

std::expected<int, quillpost_store::StoreError> quillpost_store::mail_internal::retain_blob_row(
    StatementCache& sc, const quillpost_contracts::identity::Fingerprint& address, std::int64_t size) {
  return sc.execute(
      "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES (?1,?2,?2,1,unixepoch()) "
      "ON CONFLICT(hash) DO UPDATE SET refcount=refcount+1",
      BlobParam{address.bytes}, size);
}
