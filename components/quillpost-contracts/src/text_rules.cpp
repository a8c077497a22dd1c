/*
 * Walks UTF-8 text one code point at a time and builds the white space, control character and
 * counting rules on that walk. next_code_point moves the position only on success, so each caller
 * decides about malformed bytes: the searches step over one byte, trimming keeps it, and counting
 * gives up.
 */
#include "text_rules_internal.hpp"

namespace quillpost_contracts::text_rules {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  // The smallest value that needs this length; anything lower is an overlong form. E0 80 80
  // decodes to 0, below 0x800, and is refused.
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (next & 0x3F);
  }
  // Surrogates and values past U+10FFFF are no valid code points even when the bytes have the
  // right shape.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += length;
  return c;
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (is_white_space(*c)) return true;
  }
  return false;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (is_control(*c)) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    auto c = next_code_point(text, pos);
    if (!c || !is_white_space(*c)) break;
    begin = pos;
  }
  // Walk forwards and remember where the last run of white space started.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = next_code_point(text, pos);
    if (!c) {
      // A malformed byte counts as text, so the end moves past it and it is never trimmed.
      pos = start + 1;
      end = pos;
    } else if (!is_white_space(*c)) {
      end = pos;
    }
  }
  // For " a b " begin is 1 and end is 4, giving "a b"; the inner blank stays. The result views the
  // caller's bytes.
  return text.substr(begin, end - begin);
}

std::optional<std::size_t> code_point_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) return std::nullopt;
    ++count;
  }
  return count;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z must match exactly.
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace quillpost_contracts::text_rules
