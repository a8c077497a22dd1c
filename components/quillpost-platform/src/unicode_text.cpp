/*
 * Trims white space from both ends of UTF-8 text in one forward pass, keeping bytes that do not
 * decode as if they were visible characters.
 */
#include "quillpost_platform/unicode_text.hpp"

#include <algorithm>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_platform::unicode {

std::string_view trim_white_space(std::string_view text) {
  // The bounds start crossed, so text that is empty or all white space leaves begin >= end and
  // gives an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Stepping by at least one byte keeps the loop moving if the length is 0.
    const std::size_t length = std::max<std::size_t>(utf8_sequence_length(text, i), 1);
    const auto character = decode_utf8(text.substr(i, length));
    if (!character || !is_white_space(character->front())) {
      begin = std::min(begin, i);
      end = i + length;
    }
    i += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace quillpost_platform::unicode
