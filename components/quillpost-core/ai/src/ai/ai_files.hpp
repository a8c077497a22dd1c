#pragma once
// File helpers of the local AI's sources.

#include <openssl/evp.h>

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai {

/// Writes `content` to `dir`/`name` so that it survives a crash: a temporary file beside it, flushed,
/// renamed over the old one, and the directory flushed. Errors: "AI model files could not be accessed".
std::expected<void, CoreError> write_file_durably(const std::filesystem::path& dir, std::string_view name,
                                                  std::string_view content);

/// The digest of a part file that a download is still writing. The writer says how far the file is
/// written; jobs on the blocking pool, one at a time, read the new bytes back from the file and hash
/// them, and start their write-back to the disk. The check after the last chunk then only reads the
/// tail: `finish` hashes the file from where they stopped to its end, and proves its length and digest
/// as verify_model_file does (and writes the verified mark). No job ever waits for the writer, so a
/// writer that stops or fails leaves nothing blocked.
class GrowingFileCheck : public std::enable_shared_from_this<GrowingFileCheck> {
 public:
  /// `written`: the bytes the part file already holds; hashing them starts at once.
  static std::shared_ptr<GrowingFileCheck> start(AiStatePtr state, std::filesystem::path path, Model model,
                                                 std::uint64_t written);
  ~GrowingFileCheck();

  /// The file now holds `offset` bytes written by the writer.
  void written_to(std::uint64_t offset);
  /// The writer cut the file back to `offset` bytes (a server that ignored the range): what was hashed
  /// is dropped when it reaches past the cut.
  void cut_to(std::uint64_t offset);
  /// Hashes the rest of the flushed, closed file on the blocking pool and compares. Errors: "AI model
  /// files could not be accessed".
  static boost::asio::awaitable<std::expected<ModelFileCheck, CoreError>> finish(
      std::shared_ptr<GrowingFileCheck> check);

 private:
  GrowingFileCheck(AiStatePtr state, std::filesystem::path path, Model model, std::uint64_t written);
  void submit_catch_up();
  void catch_up();
  std::expected<ModelFileCheck, CoreError> finish_blocking();
  void restart_digest();

  AiStatePtr state_;
  std::filesystem::path path_;
  Model model_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t written_ = 0;  // bytes the writer has written
  std::uint64_t hashed_ = 0;   // bytes of the file in the digest
  bool running_ = false;       // a job reads the file (or finish does)
  bool restart_ = false;       // the digest holds bytes that were cut off
  bool catch_up_off_ = false;  // reading failed: finish reads the whole file again
  // Owned by the job that runs (running_), then by finish.
  int fd_ = -1;
  std::uint64_t flushed_ = 0;
  EVP_MD_CTX* digest_ = nullptr;
  std::vector<unsigned char> buffer_;
};

}  // namespace quillpost_core::ai
