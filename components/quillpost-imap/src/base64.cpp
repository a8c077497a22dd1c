/*
 * Converts between raw bytes and standard base64 text by shifting bits through an accumulator. Old
 * bits may fall off its 32-bit top in both directions, since only the low `bits` ones are still to
 * be used.
 */
#include "base64_internal.hpp"

#include <cstdint>

namespace quillpost_imap::detail {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes, bool pad) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Left-over bits are filled up with zeros: the single byte 0x41 gives 'Q' for its first six
  // bits, then 01 becomes 010000, 'Q' again, so the result is "QQ", or "QQ==" with padding.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  if (pad)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t eq = 0;
    while (eq < 2 && eq < text.size() && text[text.size() - 1 - eq] == '=') ++eq;
    text.remove_suffix(eq);
  }
  // A single character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace quillpost_imap::detail
