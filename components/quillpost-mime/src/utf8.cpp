/*
 * Passes valid text through unchanged and otherwise rebuilds it, putting U+FFFD in place of each
 * byte that starts no valid sequence.
 */
#include "utf8_internal.hpp"

#include <utility>

namespace quillpost_mime::detail {

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Stepping one byte lets a valid sequence right after a bad byte survive.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string into_valid_utf8(std::string&& s) {
  if (is_valid_utf8(s)) return std::move(s);
  return to_valid_utf8(std::string_view(s));
}

}  // namespace quillpost_mime::detail
