#pragma once
// The text layer shared by the calendar (RFC 5545) and contact card (RFC 6350) formats: both write
// "NAME;PARAM=VALUE:value" content lines folded at 75 octets and escape TEXT values the same way.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillpost_platform {

/// Joins folded lines: a line break (CRLF or LF) followed by one space (or tab, when `tab_continues`)
/// continues the line, and that break and the one white-space character are removed. Everything else
/// is kept as it is.
std::string unfold_content_lines(std::string_view text, bool tab_continues = true);

/// Appends `line` and a CRLF to `out`, folding so that no physical line exceeds 75 octets, never
/// inside a UTF-8 sequence. A continuation starts with one space, which counts towards its 75. A
/// carriage return inside the line is never the last octet before a fold (it goes on with the character
/// after it): readers take the carriage returns at the end of a physical line for its line break.
void append_folded_line(std::string& out, std::string_view line);

/// The number of octets `append_folded_line` appends for `line`.
std::size_t folded_line_size(std::string_view line);

/// Decodes a TEXT value: "\n" or "\N" is a line break, a backslash before any other character stands
/// for that character; a lone backslash at the end is kept.
std::string unescape_content_text(std::string_view value);

/// Encodes a TEXT value: backslash, ";" and "," get a backslash, a line break becomes "\n", and a
/// carriage return is dropped (a bare CR inside a content line would end it for some readers).
std::string escape_content_text(std::string_view value);

/// Encodes a quoted parameter value (RFC 6868): "^" becomes "^^", a double quote "^'", a line break
/// "^n", and a carriage return is dropped.
std::string encode_param_value(std::string_view value);

}  // namespace quillpost_platform
