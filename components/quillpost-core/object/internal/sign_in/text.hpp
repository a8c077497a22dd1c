#pragma once
// Small text helpers of the sign-ins: ASCII letter case, control characters and unpadded base64url.

#include <algorithm>
#include <string>
#include <string_view>

#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::sign_in {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

/// Equal length and equal after ASCII case folding.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

/// A C0 or C1 control character, or DEL: never allowed in tokens, addresses or hints.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

/// Valid UTF-8 without a control character.
inline bool free_of_controls(std::string_view text) {
  auto chars = quillpost_platform::unicode::decode_utf8(text);
  return chars && std::none_of(chars->begin(), chars->end(), [](char32_t c) { return is_control(c); });
}

/// RFC 4648 section 5 without padding.
inline std::string base64url(std::string_view bytes) {
  std::string text = quillpost_platform::base64_encode(bytes, false);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

}  // namespace quillpost_core::sign_in
