#pragma once
// A message's whole body handed to the page in parts. The cleaned body of the last message opened whole
// is kept, so that moving between its parts does not clean it again, until the page leaves the message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_core/mail/views/whole_body.hpp"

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

/// The whole body last opened, for one message at a time, until the page leaves that message.
class WholeBodies {
 public:
  std::shared_ptr<const PagedBody> find(std::int64_t message_id, std::string_view version) const {
    std::lock_guard lock(mutex_);
    if (last_ && last_->message_id == message_id && last_->version == version) return last_;
    return nullptr;
  }
  /// Taken before a body is built; `keep` compares it with the leaves since.
  std::uint64_t ticket() const {
    std::lock_guard lock(mutex_);
    return leaves_;
  }
  /// Keeps `body` in place of the last one, unless the page left its message after `ticket` was taken
  /// (a body finished after its message was left would stay until another message is opened whole).
  void keep(std::shared_ptr<const PagedBody> body, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (left_ == body->message_id && ticket < leaves_) return;
    last_ = std::move(body);
  }
  /// The page left `message_id`: its body goes (when it is the one kept). True when a body was let go.
  bool leave(std::int64_t message_id) {
    std::lock_guard lock(mutex_);
    left_ = message_id;
    ++leaves_;
    if (!last_ || last_->message_id != message_id) return false;
    last_.reset();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const PagedBody> last_;
  std::int64_t left_ = 0;
  std::uint64_t leaves_ = 0;
};

}  // namespace quillpost_ipc::commands
