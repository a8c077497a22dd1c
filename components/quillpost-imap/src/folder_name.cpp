/*
 * Converts folder names between UTF-8 and IMAP's modified UTF-7, where printable ASCII stands for
 * itself and other text travels as UTF-16 in base64 between '&' and '-'. Encoding accepts any
 * input, replacing malformed UTF-8, while decoding is strict and returns a protocol error. The
 * encoder collects UTF-16 bytes until an ASCII character or the end closes the run; the decoder
 * cuts the text at each '&' and '-'.
 */
#include "quillpost_imap/connection/folder_name.hpp"

#include <cstdint>
#include <vector>

#include "utf8_internal.hpp"

namespace quillpost_imap::connection {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Example: U+00E9 is pending as 00 E9, which splits into 000000 001110 1001, is padded to 0, 14,
// 36 and comes out as "&AOk-".
void flush(std::string& out, std::vector<std::uint8_t>& pending) {
  if (pending.empty()) return;
  out += '&';
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : pending) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Two or four bits can be left over; zeros fill them on the right, and no '=' is written.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
  pending.clear();
}

std::vector<char32_t> lenient_code_points(std::string_view name) {
  if (auto strict = detail::decode_utf8(name)) return *strict;
  // Invalid UTF-8: decode byte by byte, each bad sequence standing for U+FFFD.
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < name.size()) {
    bool done = false;
    // The shortest prefix that decodes to one character wins. A failure skips one byte only, so
    // valid text after a stray byte survives.
    for (std::size_t len = 1; len <= 4 && i + len <= name.size() && !done; ++len) {
      if (auto one = detail::decode_utf8(name.substr(i, len)); one && one->size() == 1) {
        out.push_back((*one)[0]);
        i += len;
        done = true;
      }
    }
    if (!done) {
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string encode_folder_name(std::string_view name) {
  std::string out;
  std::vector<std::uint8_t> pending;
  for (char32_t cp : lenient_code_points(name)) {
    if (cp >= 0x20 && cp <= 0x7E) {
      // The open run must be closed before the ASCII character is written, or the order would
      // change. Neighbouring non-ASCII characters share one run.
      flush(out, pending);
      if (cp == '&') {
        out += "&-";
      } else {
        out += static_cast<char>(cp);
      }
      continue;
    }
    auto unit = [&](std::uint16_t u) {
      pending.push_back(static_cast<std::uint8_t>(u >> 8));
      pending.push_back(static_cast<std::uint8_t>(u & 0xFF));
    };
    if (cp >= 0x10000) {
      // Example: U+1F600 gives v = 0xF600, hence the surrogates 0xD83D and 0xDE00.
      const char32_t v = cp - 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  flush(out, pending);
  return out;
}

std::expected<std::string, quillpost_contracts::provider::ProviderError> decode_folder_name(
    std::string_view text) {
  const auto fail = [] {
    return std::unexpected(
        quillpost_contracts::provider::ProviderError::protocol("Invalid IMAP folder encoding"));
  };
  std::string out;
  while (true) {
    const auto amp = text.find('&');
    if (amp == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, amp);
    const auto dash = text.find('-', amp + 1);
    if (dash == std::string_view::npos) return fail();
    const std::string_view run = text.substr(amp + 1, dash - amp - 1);
    text.remove_prefix(dash + 1);
    if (run.empty()) {
      out += '&';
      continue;
    }
    // One character beyond a group of four holds six bits, too few for a byte.
    if (run.size() % 4 == 1) return fail();
    std::vector<std::uint8_t> bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : run) {
      const int v = value_of(c);
      if (v < 0) return fail();  // also "/" and "="
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
      }
    }
    // Padding bits must be zero as flush writes them: "&AOk-" passes, "&AOl-" leaves 01 and fails.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail();
    if (bytes.size() % 2 != 0) return fail();
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      const char32_t u = (static_cast<char32_t>(bytes[i]) << 8) | bytes[i + 1];
      if (u >= 0xD800 && u <= 0xDBFF) {
        // The byte count is even here, so a byte at i + 2 guarantees one at i + 3.
        if (i + 2 >= bytes.size()) return fail();
        const char32_t low = (static_cast<char32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
        if (low < 0xDC00 || low > 0xDFFF) return fail();
        detail::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return fail();
      } else {
        detail::append_utf8(out, u);
      }
    }
  }
  // Tests the decoded text, so characters spelled in base64 are covered too.
  if (detail::has_control(out)) return fail();
  return out;
}

}  // namespace quillpost_imap::connection
