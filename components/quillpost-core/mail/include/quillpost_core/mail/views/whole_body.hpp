#pragma once
// A message's whole body cut into parts for the page: no single answer holds more than about a mebibyte
// of it, however large the message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/mail/views/message_detail.hpp"

namespace quillpost_core::views {

/// The most bytes of a whole body one part holds.
inline constexpr std::size_t kWholePartBytes = 1'048'576;

/// The answer of "messages.get_whole_part": part `part` (from 0) of the `count` parts of a message's
/// whole body, of its display HTML when it has one (`html`), else of its text (`text`).
struct WholeBodyPart {
  std::uint32_t part = 0;
  std::uint32_t count = 1;
  std::optional<std::string> html;
  std::optional<std::string> text;
  bool remote_content_blocked = false;
  ImageSummary image_summary;

  friend bool operator==(const WholeBodyPart&, const WholeBodyPart&) = default;
  friend constexpr auto describe(std::type_identity<WholeBodyPart>) {
    namespace r = quillpost_contracts::reflect;
    using R = WholeBodyPart;
    return r::record<R>({"WholeBodyPart", kViewsModule}, r::field("part", &R::part),
                        r::field("count", &R::count), r::field("html", &R::html), r::field("text", &R::text),
                        r::field("remote_content_blocked", &R::remote_content_blocked),
                        r::field("image_summary", &R::image_summary));
  }
};

/// Where the parts of `body` end, each at most `limit` bytes (limit > 0): an HTML body is cut before a
/// tag that starts in the second half of a part, a text body after a line break there, any other cut
/// falls between two characters. A body within the limit (also an empty one) is one part.
std::vector<std::size_t> whole_part_ends(std::string_view body, std::size_t limit, bool html);

}  // namespace quillpost_core::views
