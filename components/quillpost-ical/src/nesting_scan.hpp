#pragma once
// The cheap nesting scan that runs over an unfolded calendar text before any tree is built.

#include <cstddef>
#include <string_view>

#include "quillpost_ical/component.hpp"

namespace quillpost_ical::detail {

enum class NestingFault { None, TooDeep, TooMany, EndWithNothingOpen, LeftOpen };

/// Counts BEGIN and END lines (leading white space skipped, one CR before each LF dropped): more than
/// `max_depth` open at once, more than `max_count` BEGIN lines, an END with nothing open, or levels
/// left open at the end.
inline NestingFault scan_nesting(std::string_view unfolded, std::size_t max_depth, std::size_t max_count) {
  std::size_t depth = 0;
  std::size_t count = 0;
  while (!unfolded.empty()) {
    const auto lf = unfolded.find('\n');
    std::string_view line = unfolded.substr(0, lf);
    unfolded = lf == std::string_view::npos ? std::string_view{} : unfolded.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) {
      line.remove_prefix(1);
    }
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

/// White space at the ends of a text, as the envelope checks trim it.
inline std::string_view trim_space(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace quillpost_ical::detail
