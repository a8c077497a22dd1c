#include "quillpost_core/mail/views/whole_body.hpp"

namespace quillpost_core::views {

std::vector<std::size_t> whole_part_ends(std::string_view body, std::size_t limit, bool html) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  while (body.size() - start > limit) {
    std::size_t end = start + limit;
    const std::size_t half = start + limit / 2;
    // The last tag start at or before the limit (so that the next part begins with it), or the last line
    // break before it (so that this part ends with it).
    std::size_t at = std::string_view::npos;
    if (html) {
      at = body.rfind('<', end);
    } else if (const std::size_t newline = body.rfind('\n', end - 1); newline != std::string_view::npos) {
      at = newline + 1;
    }
    if (at != std::string_view::npos && at > half && at <= end) {
      end = at;
    } else {
      while (end > start + 1 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    }
    ends.push_back(end);
    start = end;
  }
  ends.push_back(body.size());
  return ends;
}

}  // namespace quillpost_core::views
