#pragma once
// Small UTF-8 helpers shared inside the component.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_imap::detail {

/// Decodes UTF-8 strictly (no overlongs, no surrogates, nothing above U+10FFFF).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);
using quillpost_platform::unicode::append_utf8;

/// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }
using quillpost_platform::unicode::is_white_space;

/// True when any code point of valid UTF-8 `text` is a control character; invalid UTF-8 counts as true.
bool has_control(std::string_view text);

}  // namespace quillpost_imap::detail
