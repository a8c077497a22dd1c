#pragma once
// Small text rules shared by the record checks: UTF-8 walking, control characters, Unicode
// white space and ASCII case.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_contracts::text_rules {

/// Decodes the code point at `pos` and advances `pos`; none (and `pos` unchanged) when the bytes
/// there are no well-formed UTF-8 sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

/// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

using quillpost_platform::unicode::is_white_space;

/// True when the text holds a control character. Bytes that are no well-formed UTF-8 are
/// skipped one at a time (they are not control characters).
bool has_control_character(std::string_view text);

/// True when the text holds a character with the Unicode White_Space property.
bool has_white_space(std::string_view text);

/// True when the text is empty or consists of Unicode white space only.
bool is_blank(std::string_view text);

/// The text without Unicode white space at either end. Malformed UTF-8 is kept as it is.
std::string_view trim_white_space(std::string_view text);

/// The number of code points, none when the text is not well-formed UTF-8.
std::optional<std::size_t> code_point_count(std::string_view text);

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

/// "#" followed by six hexadecimal digits of either case.
bool is_hex_colour(std::string_view text);

}  // namespace quillpost_contracts::text_rules
