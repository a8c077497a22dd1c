#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// An open lock file; its advisory whole-file lock (flock) goes with the open file and is
/// released when the file is closed.
class LockFile {
 public:
  /// Opens `path` for reading and writing, creating it with `mode` (less the umask) when
  /// missing and never truncating it; the descriptor is closed on exec. Errors: `Io` (also for a
  /// path holding a NUL byte).
  static std::expected<LockFile, StoreError> open(const std::filesystem::path& path, unsigned mode);

  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  /// Takes the exclusive lock, waiting as long as another holder keeps it. Errors: `Io`.
  std::expected<void, StoreError> lock_exclusive();
  /// Tries the exclusive lock without waiting: false when another holder has it.
  /// Errors: `Io`.
  std::expected<bool, StoreError> try_lock_exclusive();
  /// Closes the file, which releases the lock.
  void close();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// The account's outbound lock file, "outbound-{id}.lock" in the data directory `data_dir`.
std::filesystem::path outbound_lock_path(const std::filesystem::path& data_dir, std::int64_t account);

/// The account's outbound lock file "outbound-{id}.lock" in the data directory, taken without
/// waiting; sending and transfers of the account hold the same lock. Errors: `Busy` while
/// another holder has it, `Io`.
std::expected<LockFile, StoreError> lock_outbound_file(const Store& store, std::int64_t account);

}  // namespace quillpost_store
