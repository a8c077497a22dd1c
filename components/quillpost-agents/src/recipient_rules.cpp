/*
 * Tells whether an address holds a character it may not contain, by decoding its UTF-8 one
 * character at a time and stopping at the first forbidden or malformed one.
 */
#include "quillpost_agents/recipient_rules.hpp"

#include <cstdint>
#include <optional>

namespace quillpost_agents {

namespace {

bool forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U' ':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
    case U'*':
    case U',':
    case U';':
    case U'<':
    case U'>':
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The next UTF-8 character of `text` from `at` (advancing it), or none for a malformed sequence.
std::optional<char32_t> next_character(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end of the text is
  // refused.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by sequence length; entries 0 and 1 are fillers. Bytes C1 81 decode to 0x41, below the
  // 0x80 a two-byte form must reach, so they cannot pass as a plain A.
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  at += length;
  return c;
}

}  // namespace

// An empty address answers false, since the loop never runs.
bool address_has_forbidden_character(std::string_view address) {
  std::size_t at = 0;
  while (at < address.size()) {
    auto c = next_character(address, at);
    if (!c || forbidden(*c)) return true;
  }
  return false;
}

}  // namespace quillpost_agents
