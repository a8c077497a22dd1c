/*
 * Gives the instruction reader its text helpers: decoding UTF-8 into code points, encoding them
 * again, and classifying, folding and trimming on top of that. Both lower and trim go through
 * characters, which replaces malformed bytes instead of failing, so callers need not check their
 * input first. The ASCII helpers work on bytes and leave other characters untouched.
 */
#include "instruction_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::ai_runtime::assistant::detail {

namespace unicode = quillpost_platform::unicode;

// Each byte that starts no valid sequence becomes one U+FFFD, and the index moves on by one, so
// the loop ends on any input.
std::u32string characters(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = unicode::utf8_sequence_length(text, i);
    if (length == 0) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    auto decoded = unicode::decode_utf8(text.substr(i, length));
    out.push_back(decoded && decoded->size() == 1 ? (*decoded)[0] : U'\uFFFD');
    i += length;
  }
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) unicode::append_utf8(out, c);
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// Wider than 0 to 9: letter numbers such as Ⅳ and fractions such as ½ count too. Use
// all_ascii_digits before doing arithmetic.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white(char32_t c) { return unicode::is_white_space(c); }

// The result can be longer than the input, as İ becomes an i and a combining dot, so offsets into
// one don't fit the other.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : characters(text)) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      continue;
    }
    std::array<UChar, 2> source{};
    int32_t units = 0;
    // Characters above U+FFFF take two units, exactly what the source array holds.
    U16_APPEND_UNSAFE(source.data(), units, static_cast<UChar32>(c));
    std::array<UChar, 16> lowered{};
    UErrorCode status = U_ZERO_ERROR;
    // The root locale, one character at a time: the full mapping without context rules.
    const int32_t length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), units, "", &status);
    // If the mapping fails or does not fit, the character is kept as it was.
    if (U_FAILURE(status) || length > static_cast<int32_t>(lowered.size())) {
      unicode::append_utf8(out, c);
      continue;
    }
    for (int32_t i = 0; i < length;) {
      UChar32 cp = 0;
      U16_NEXT(lowered.data(), i, length, cp);
      unicode::append_utf8(out, static_cast<char32_t>(cp));
    }
  }
  return out;
}

namespace {
// Stops at a malformed byte, so the returned offset lies on a character boundary.
std::size_t leading_white_bytes(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = unicode::utf8_sequence_length(text, i);
    if (length == 0) break;
    auto decoded = unicode::decode_utf8(text.substr(i, length));
    if (!decoded || decoded->size() != 1 || !is_white((*decoded)[0])) break;
    i += length;
  }
  return i;
}
}  // namespace

std::string_view trim_start(std::string_view text) { return text.substr(leading_white_bytes(text)); }

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  auto chars = characters(text);
  std::size_t drop = 0;
  // Counts the bytes to cut by encoding each trailing space again. A malformed byte shows up as
  // U+FFFD, three bytes when encoded, but it is not white space and ends the loop before it could
  // upset the count.
  while (!chars.empty() && is_white(chars.back())) {
    std::string last;
    unicode::append_utf8(last, chars.back());
    drop += last.size();
    chars.pop_back();
  }
  return text.substr(0, text.size() - drop);
}

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool all_ascii_digits(std::string_view text) {
  // Empty text is no number, which keeps small_number from turning it into 0.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes of longer UTF-8 sequences lie outside A to Z, so they pass unchanged and the length stays
// the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quillpost_core::ai_runtime::assistant::detail
