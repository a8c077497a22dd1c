#pragma once
// ASCII text rules that several readers of calendar text share.

#include <string>
#include <string_view>

namespace quillpost_ical::ascii_text {

/// The text with a-z turned to A-Z (property and parameter names, enumerated values).
inline std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

/// The name of a content line: what comes before its first ':' or ';'.
inline std::string_view entry_name(std::string_view text) { return text.substr(0, text.find_first_of(":;")); }

}  // namespace quillpost_ical::ascii_text
