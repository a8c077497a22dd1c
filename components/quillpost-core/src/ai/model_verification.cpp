// Proving a model file against the manifest: its length and SHA-256, and the mark that spares the next
// start from reading it again.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "ai_files.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/ai/ai_state.hpp"

namespace quillpost_core::ai {

namespace {

constexpr std::size_t kReadSize = 1024 * 1024;
constexpr std::uint64_t kReportStep = 16ull * 1024 * 1024;
constexpr std::string_view kMarksFile = "verified.json";

/// What a verified file looked like when it passed: a file that still has the same size, modification
/// time and inode has not been rewritten since.
struct VerifiedMark {
  std::string filename;
  std::string sha256;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  friend constexpr auto describe(std::type_identity<VerifiedMark>) {
    namespace r = quillpost_contracts::reflect;
    using M = VerifiedMark;
    return r::record<M>({"VerifiedMark", kAiModule}, r::field("filename", &M::filename),
                        r::field("sha256", &M::sha256), r::field("size", &M::size),
                        r::field("mtime_ns", &M::mtime_ns), r::field("inode", &M::inode),
                        r::field("device", &M::device));
  }
};

std::vector<VerifiedMark> read_marks(const std::filesystem::path& dir) {
  std::ifstream in(dir / std::string(kMarksFile), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto marks = quillpost_contracts::json::read_json<std::vector<VerifiedMark>>(text.str());
  return marks ? std::move(*marks) : std::vector<VerifiedMark>{};
}

std::optional<VerifiedMark> mark_of(const std::filesystem::path& path, const Model& model) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return VerifiedMark{
      .filename = model.filename,
      .sha256 = model.sha256,
      .size = static_cast<std::uint64_t>(st.st_size),
      .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .device = static_cast<std::uint64_t>(st.st_dev)};
}

bool same_mark(const VerifiedMark& a, const VerifiedMark& b) {
  return a.filename == b.filename && a.sha256 == b.sha256 && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.inode == b.inode && a.device == b.device;
}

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

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::expected<ModelFileCheck, std::error_code> hash_model_file(const std::filesystem::path& path,
                                                               const Model& model, AiState& state) {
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
  std::vector<unsigned char> buffer(kReadSize);
  std::uint64_t hashed = 0;
  std::uint64_t reported = 0;
  for (;;) {
    if (state.stop_requested()) return ModelFileCheck::Stopped;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) {
      if (state.stop_requested()) return ModelFileCheck::Stopped;
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &length);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text;
      text.reserve(length * 2);
      for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
      }
      return text == model.sha256 ? ModelFileCheck::Verified : ModelFileCheck::Mismatch;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    hashed += static_cast<std::uint64_t>(n);
    if (hashed == model.size_bytes || hashed - reported >= kReportStep) {
      report_progress(state, model.id, hashed);
      reported = hashed;
    }
  }
}

bool matches_verified_mark(const AiState& state, const std::filesystem::path& path, const Model& model) {
  const auto now = mark_of(path, model);
  if (!now || now->size != model.size_bytes) return false;
  for (const auto& mark : read_marks(state.models_dir)) {
    if (same_mark(mark, *now)) return true;
  }
  return false;
}

void write_verified_mark(const AiState& state, const std::filesystem::path& path, const Model& model) {
  const auto now = mark_of(path, model);
  if (!now) return;
  auto marks = read_marks(state.models_dir);
  std::erase_if(marks, [&](const VerifiedMark& m) { return m.filename == model.filename; });
  marks.push_back(*now);
  (void)write_file_durably(state.models_dir, kMarksFile, quillpost_contracts::json::to_json_text(marks));
}

void forget_verified_marks(const AiState& state) {
  std::error_code ec;
  std::filesystem::remove(state.models_dir / std::string(kMarksFile), ec);
}

boost::asio::awaitable<std::expected<ModelFileCheck, CoreError>> verify_model_file(std::filesystem::path path,
                                                                                   Model model,
                                                                                   AiStatePtr state) {
  // The blocking job owns copies of everything it reads; it never looks at this frame.
  auto job = [path, model, state]() -> std::expected<ModelFileCheck, CoreError> {
    if (matches_verified_mark(*state, path, model)) {
      report_progress(*state, model.id, model.size_bytes);
      return ModelFileCheck::Verified;
    }
    auto checked = hash_model_file(path, model, *state);
    if (!checked) return std::unexpected(model_file_error());
    if (*checked == ModelFileCheck::Verified) write_verified_mark(*state, path, model);
    return *checked;
  };
  co_return co_await state->runtime->blocking(std::move(job));
}

}  // namespace quillpost_core::ai
