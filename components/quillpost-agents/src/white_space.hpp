#pragma once
// Trimming of Unicode white space, shared by the grant checks and the HTTP header reader.

#include <cstddef>
#include <string_view>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_agents::detail {

/// `text` without White_Space characters at either end. Text that is not UTF-8 is left as it is (the
/// callers' own checks refuse it).
inline std::string_view trim_white_space(std::string_view text) {
  namespace unicode = quillpost_platform::unicode;
  const auto code_points = unicode::decode_utf8(text);
  if (!code_points) return text;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t at = 0;
  bool leading = true;
  for (const char32_t cp : *code_points) {
    const std::size_t length = unicode::utf8_sequence_length(text, at);
    if (unicode::is_white_space(cp)) {
      if (leading) begin = at + length;
    } else {
      leading = false;
      end = at + length;
    }
    at += length;
  }
  if (leading) return {};
  return text.substr(begin, end - begin);
}

}  // namespace quillpost_agents::detail
