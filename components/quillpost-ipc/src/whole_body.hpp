#pragma once
// A message's whole body handed to the page in parts. The cleaned body of the last message opened whole
// is kept, so that moving between its parts does not clean it again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_core/views/whole_body.hpp"

namespace quillpost_ipc::commands {

using quillpost_core::views::kWholePartBytes;
using quillpost_core::views::whole_part_ends;
using quillpost_core::views::WholeBodyPart;

/// A whole body cut into parts.
struct PagedBody {
  std::int64_t message_id = 0;
  /// What the body was made from (the stored body and the pictures stored for it).
  std::string version;
  bool html = false;
  std::string body;
  std::vector<std::size_t> ends;
  bool remote_content_blocked = false;
  quillpost_core::views::ImageSummary image_summary;

  /// Part `index` (< ends.size()).
  WholeBodyPart part(std::size_t index) const;
};

/// The whole body last opened, for one message at a time.
class WholeBodies {
 public:
  std::shared_ptr<const PagedBody> find(std::int64_t message_id, std::string_view version) const {
    std::lock_guard lock(mutex_);
    if (last_ && last_->message_id == message_id && last_->version == version) return last_;
    return nullptr;
  }
  void keep(std::shared_ptr<const PagedBody> body) {
    std::lock_guard lock(mutex_);
    last_ = std::move(body);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const PagedBody> last_;
};

}  // namespace quillpost_ipc::commands
