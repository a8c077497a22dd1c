#pragma once
// The cheap nesting scan that runs over an unfolded calendar text before any tree is built.

#include <cstddef>
#include <string_view>

#include "quillpost_ical/component.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_ical::detail {

/// The code point of the well-formed UTF-8 sequence of `length` bytes at `text[i]`.
inline char32_t code_point_at(std::string_view text, std::size_t i, std::size_t length) {
  const auto first = static_cast<unsigned char>(text[i]);
  char32_t cp = length == 1   ? first
                : length == 2 ? (first & 0x1F)
                : length == 3 ? (first & 0x0F)
                              : (first & 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

/// The length in bytes of the Unicode white space at the start of `text` (bytes that are no UTF-8 end it).
inline std::size_t leading_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = quillpost_platform::unicode::utf8_sequence_length(text, i);
    if (length == 0 || !quillpost_platform::unicode::is_white_space(code_point_at(text, i, length))) break;
    i += length;
  }
  return i;
}

/// The length in bytes of the Unicode white space at the end of `text`.
inline std::size_t trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = quillpost_platform::unicode::utf8_sequence_length(text, start);
    if (length != end - start ||
        !quillpost_platform::unicode::is_white_space(code_point_at(text, start, length)))
      break;
    end = start;
  }
  return text.size() - end;
}

enum class NestingFault { None, TooDeep, TooMany, EndWithNothingOpen, LeftOpen };

/// Whether a line's leading white space is passed over before it is compared (event calendars) or the
/// line must begin with BEGIN: or END: itself (task calendars).
enum class LeadingSpace { Skipped, Kept };

/// Counts BEGIN and END lines (one CR before each LF dropped): more than `max_depth` open at once, more
/// than `max_count` BEGIN lines, an END with nothing open, or levels left open at the end.
inline NestingFault scan_nesting(std::string_view unfolded, std::size_t max_depth, std::size_t max_count,
                                 LeadingSpace leading = LeadingSpace::Skipped) {
  std::size_t depth = 0;
  std::size_t count = 0;
  while (!unfolded.empty()) {
    const auto lf = unfolded.find('\n');
    std::string_view line = unfolded.substr(0, lf);
    unfolded = lf == std::string_view::npos ? std::string_view{} : unfolded.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (leading == LeadingSpace::Skipped) line.remove_prefix(leading_white_space(line));
    if (line.starts_with(protocol::kBeginHead)) {
      if (++depth > max_depth) return NestingFault::TooDeep;
      if (++count > max_count) return NestingFault::TooMany;
    } else if (line.starts_with(protocol::kEndHead)) {
      if (depth == 0) return NestingFault::EndWithNothingOpen;
      --depth;
    }
  }
  return depth == 0 ? NestingFault::None : NestingFault::LeftOpen;
}

/// `text` without the Unicode white space at its ends, as the envelope checks trim it.
inline std::string_view trim_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  text.remove_suffix(trailing_white_space(text));
  return text;
}

}  // namespace quillpost_ical::detail
