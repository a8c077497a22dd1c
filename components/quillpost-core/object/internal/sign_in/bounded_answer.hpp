#pragma once
// What a sign-in request read of one answer: its status as soon as the head arrived, and the body up to a
// bound.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillpost_core::sign_in {

struct BoundedAnswer {
  bool head_seen = false;
  int status = 0;
  std::string body;
  /// The body passed the bound (announced or read); the read was stopped there.
  bool too_large = false;
};

/// The body sink's data step: appends each piece to `answer->body` while the body stays within `limit`
/// bytes; a piece beyond it marks the answer too large and stops the read.
inline std::function<bool(std::string_view)> bounded_body(std::shared_ptr<BoundedAnswer> answer,
                                                          std::uint64_t limit) {
  return [answer = std::move(answer), limit](std::string_view piece) {
    if (answer->body.size() + piece.size() > limit) {
      answer->too_large = true;
      return false;
    }
    answer->body.append(piece);
    return true;
  };
}

}  // namespace quillpost_core::sign_in
