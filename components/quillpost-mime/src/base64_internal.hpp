/*
 * Encodes bytes as padded base64 in one pass, turning each group of three bytes into four
 * characters and finishing a remainder of one or two bytes with padding. The work is done by
 * appending to a caller's string, and the second function wraps that for a fresh string.
 */
#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) without line breaks.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillpost_mime::detail {

inline void base64_append(std::string_view in, std::string& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  // Without the unsigned cast, a byte above 127 could sign-extend and spoil the neighbouring bits.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t left = in.size() - i;
  // One byte fills two characters: "M" becomes "TQ==".
  if (left == 1) {
    unsigned v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (left == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

inline std::string base64(std::string_view in) {
  std::string out;
  base64_append(in, out);
  return out;
}

}  // namespace quillpost_mime::detail
