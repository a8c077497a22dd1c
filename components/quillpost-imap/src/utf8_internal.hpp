#pragma once
// Small UTF-8 helpers shared inside the component.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_imap::detail {

/// Decodes UTF-8 strictly (no overlongs, no surrogates, nothing above U+10FFFF).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

/// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }
/// The Unicode White_Space property.
bool is_white_space(char32_t cp);

/// True when any code point of valid UTF-8 `text` is a control character; invalid UTF-8 counts as true.
bool has_control(std::string_view text);

}  // namespace quillpost_imap::detail
