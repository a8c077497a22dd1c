// Proving a model file against the manifest: its length and SHA-256.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "ai_errors_internal.hpp"
#include "ai_files.hpp"
#include "quillpost_core/ai/ai_state.hpp"

namespace quillpost_core::ai {

namespace {

constexpr std::size_t kReadSize = 1024 * 1024;
constexpr std::uint64_t kReportStep = 16ull * 1024 * 1024;
void report_progress(AiState& state, std::string_view id, std::uint64_t hashed) {
  {
    std::lock_guard lock(state.status_mutex);
    for (auto& d : state.status.downloads) {
      if (d.id == id) {
        d.verified_bytes = hashed;
        break;
      }
    }
  }
  state.status_changed.notify_all();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

/// The 1 MiB read buffer, zeroed once; empty when the memory for it cannot be had.
std::unique_ptr<unsigned char[]> read_buffer() {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kReadSize]());
}

std::expected<ModelFileCheck, std::error_code> hash_into(const std::filesystem::path& path,
                                                         const Model& model, AiState& state,
                                                         unsigned char* buffer) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  if (size != model.size_bytes) return ModelFileCheck::Mismatch;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::uint64_t hashed = 0;
  std::uint64_t reported = 0;
  for (;;) {
    if (state.stop_requested()) return ModelFileCheck::Stopped;
    const ssize_t n = ::read(fd, buffer, kReadSize);
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) {
      if (state.stop_requested()) return ModelFileCheck::Stopped;
      return hex_digest(ctx.get()) == model.sha256 ? ModelFileCheck::Verified : ModelFileCheck::Mismatch;
    }
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    hashed += static_cast<std::uint64_t>(n);
    if (hashed == model.size_bytes || hashed - reported >= kReportStep) {
      report_progress(state, model.id, hashed);
      reported = hashed;
    }
  }
}

}  // namespace

std::expected<ModelFileCheck, std::error_code> hash_model_file(const std::filesystem::path& path,
                                                               const Model& model, AiState& state) {
  const auto buffer = read_buffer();
  if (!buffer) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  return hash_into(path, model, state, buffer.get());
}

boost::asio::awaitable<std::expected<ModelFileCheck, CoreError>> verify_model_file(std::filesystem::path path,
                                                                                   Model model,
                                                                                   AiStatePtr state) {
  // The blocking job owns copies of everything it reads; it never looks at this frame.
  auto job = [path, model, state]() -> std::expected<ModelFileCheck, CoreError> {
    // A job on the blocking pool cannot be cancelled and must not throw; the one way it fails without a
    // result is the memory for its buffer.
    const auto buffer = read_buffer();
    if (!buffer) return std::unexpected(ai_shared::ai_error("AI model verification stopped"));
    auto checked = hash_into(path, model, *state, buffer.get());
    if (!checked) return std::unexpected(model_file_error());
    return *checked;
  };
  co_return co_await state->runtime->blocking(std::move(job));
}

// ---------------------------------------------------------------------------------------------
// The digest of a file that is still being written
// ---------------------------------------------------------------------------------------------

namespace {
// A job is started once this much has been written past what the digest holds: fewer, longer jobs.
constexpr std::uint64_t kCatchUpStep = 8ull * 1024 * 1024;
}  // namespace

GrowingFileCheck::GrowingFileCheck(AiStatePtr state, std::filesystem::path path, Model model,
                                   std::uint64_t written)
    : state_(std::move(state)), path_(std::move(path)), model_(std::move(model)), written_(written) {}

GrowingFileCheck::~GrowingFileCheck() {
  if (fd_ >= 0) ::close(fd_);
  EVP_MD_CTX_free(digest_);
}

std::shared_ptr<GrowingFileCheck> GrowingFileCheck::start(AiStatePtr state, std::filesystem::path path,
                                                          Model model, std::uint64_t written) {
  std::shared_ptr<GrowingFileCheck> check(
      new GrowingFileCheck(std::move(state), std::move(path), std::move(model), written));
  check->written_to(written);
  return check;
}

void GrowingFileCheck::written_to(std::uint64_t offset) {
  {
    std::lock_guard lock(mutex_);
    written_ = offset;
    if (running_ || catch_up_off_ || written_ < hashed_ + kCatchUpStep) return;
    running_ = true;
  }
  submit_catch_up();
}

void GrowingFileCheck::cut_to(std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  if (offset < written_ || offset < hashed_) restart_ = true;
  written_ = offset;
}

void GrowingFileCheck::submit_catch_up() {
  state_->runtime->blocking_pool().submit([self = shared_from_this()] { self->catch_up(); });
}

void GrowingFileCheck::restart_digest() {
  hashed_ = 0;
  flushed_ = 0;
  restart_ = false;
  if (digest_ == nullptr) digest_ = EVP_MD_CTX_new();
  if (digest_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) catch_up_off_ = true;
}

void GrowingFileCheck::catch_up() {
  // The job owns the descriptor, the buffer and the digest while it runs (running_), so reading and
  // hashing happen outside the lock: the writer, which takes it for every chunk it reports, never waits
  // for a read or a digest update.
  std::unique_lock lock(mutex_);
  if (digest_ == nullptr) restart_digest();
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (fd_ < 0) catch_up_off_ = true;
  if (buffer_.empty()) buffer_.resize(kReadSize);
  for (;;) {
    if (restart_) restart_digest();
    if (catch_up_off_ || hashed_ >= written_ || state_->stop_requested()) break;
    const std::uint64_t at = hashed_;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), written_ - at));
    lock.unlock();
    const ssize_t n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(at));
    const int read_error = n < 0 ? errno : 0;
    // A cut while this ran makes the digest start again below, whatever this adds to it.
    if (n > 0) EVP_DigestUpdate(digest_, buffer_.data(), static_cast<std::size_t>(n));
    lock.lock();
    if (restart_) continue;
    if (n < 0 && read_error == EINTR) continue;
    if (n <= 0) {
      // The whole file is read again at the end, where a lasting error is reported.
      restart_ = true;
      catch_up_off_ = true;
      break;
    }
    hashed_ += static_cast<std::uint64_t>(n);
  }
  // Start writing what was read to the disk now, so the flush after the last chunk has little left.
  // Only a head start: that flush is what makes the file durable.
  const std::uint64_t from = flushed_;
  const std::uint64_t to = hashed_;
  lock.unlock();
  if (to > from && fd_ >= 0) {
    (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                            SYNC_FILE_RANGE_WRITE);
  }
  lock.lock();
  if (to > flushed_ && !restart_) flushed_ = to;
  running_ = false;
  lock.unlock();
  idle_.notify_all();
}

std::expected<ModelFileCheck, CoreError> GrowingFileCheck::finish_blocking() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !running_; });
  running_ = true;  // no more jobs: the writer is done
  if (restart_ || digest_ == nullptr) restart_digest();
  lock.unlock();
  if (digest_ == nullptr) return std::unexpected(model_file_error());
  if (fd_ >= 0) ::close(fd_);
  // A fresh descriptor for the file as the writer left it.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return std::unexpected(model_file_error());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(model_file_error());
  if (static_cast<std::uint64_t>(st.st_size) != model_.size_bytes) return ModelFileCheck::Mismatch;
  if (buffer_.empty()) buffer_.resize(kReadSize);
  auto& buffer = buffer_;
  report_progress(*state_, model_.id, hashed_);
  std::uint64_t reported = hashed_;
  for (;;) {
    if (state_->stop_requested()) return ModelFileCheck::Stopped;
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(hashed_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(model_file_error());
    }
    if (n == 0) break;
    EVP_DigestUpdate(digest_, buffer.data(), static_cast<std::size_t>(n));
    hashed_ += static_cast<std::uint64_t>(n);
    if (hashed_ == model_.size_bytes || hashed_ - reported >= kReportStep) {
      report_progress(*state_, model_.id, hashed_);
      reported = hashed_;
    }
  }
  if (state_->stop_requested()) return ModelFileCheck::Stopped;
  if (hashed_ != model_.size_bytes || hex_digest(digest_) != model_.sha256) return ModelFileCheck::Mismatch;
  return ModelFileCheck::Verified;
}

boost::asio::awaitable<std::expected<ModelFileCheck, CoreError>> GrowingFileCheck::finish(
    std::shared_ptr<GrowingFileCheck> check) {
  auto* runtime = check->state_->runtime;
  // The blocking job holds its own reference; it never looks at this frame.
  auto job = [check]() -> std::expected<ModelFileCheck, CoreError> { return check->finish_blocking(); };
  co_return co_await runtime->blocking(std::move(job));
}

}  // namespace quillpost_core::ai
