#pragma once
// Small text helpers of the sign-ins: ASCII letter case and unpadded base64url.

#include <algorithm>
#include <string>
#include <string_view>

#include "quillpost_platform/base64.hpp"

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

/// RFC 4648 section 5 without padding.
inline std::string base64url(std::string_view bytes) {
  std::string text = quillpost_platform::base64_encode(bytes, false);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

}  // namespace quillpost_core::sign_in
