/*
 * Wraps a file descriptor that carries an exclusive flock and uses it to keep two holders from
 * taking one account's outbound lock at once. The LockFile owns the descriptor, so the lock lasts
 * as long as the object returned by lock_outbound_file and ends when it is closed or destroyed.
 */
#include "quillpost_store/parts/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "quillpost_platform/result.hpp"

namespace quillpost_store {

namespace {

// The file error of a path that no system call can take.
class PathErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "path"; }
  std::string message(int) const override { return "file name contained an unexpected NUL byte"; }
};

const std::error_category& path_error_category() {
  static const PathErrorCategory category;
  return category;
}

}  // namespace

std::expected<LockFile, StoreError> LockFile::open(const std::filesystem::path& path, unsigned mode) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(StoreError::io(std::error_code(EINVAL, path_error_category())));
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(StoreError::io_errno(errno));
  return LockFile(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { close(); }

std::expected<void, StoreError> LockFile::lock_exclusive() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(StoreError::io_errno(errno));
  }
  return {};
}

std::expected<bool, StoreError> LockFile::try_lock_exclusive() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another holder is an ordinary answer here, not an error.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(StoreError::io_errno(errno));
  }
  return true;
}

void LockFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::filesystem::path outbound_lock_path(const std::filesystem::path& data_dir, std::int64_t account) {
  return data_dir / ("outbound-" + std::to_string(account) + ".lock");
}

std::expected<LockFile, StoreError> lock_outbound_file(const Store& store, std::int64_t account) {
  // An open file is not yet a locked one; the file is created if missing and not deleted here.
  auto file = QP_TRY(LockFile::open(outbound_lock_path(store.data_dir(), account), 0600));
  auto taken = QP_TRY(file.try_lock_exclusive());
  // Returning destroys the file object, which closes the descriptor.
  if (!taken) return std::unexpected(StoreError::busy());
  return file;
}

}  // namespace quillpost_store
