#pragma once
// Escaping of plain text for the formats the core writes: TEXT values of iCalendar and vCard lines, and
// HTML text in mail bodies.

#include <string>
#include <string_view>

namespace quillpost_core {

/// A TEXT value of RFC 5545 and RFC 6350: every backslash doubled, carriage returns dropped, line feeds as
/// "\n", ";" as "\;" and "," as "\,". Colons and double quotes stay as they are.
std::string escape_text_value(std::string_view text);

/// Plain text as HTML markup: "&" as "&amp;", "<" as "&lt;" and ">" as "&gt;"; every other character,
/// quotes and line feeds among them, stays as it is.
std::string escape_html_markup(std::string_view text);

/// Plain text as HTML: "&" as "&amp;" (first, so that the later entities are not escaped again), "<" as
/// "&lt;", ">" as "&gt;", the double quote as "&quot;" and every line feed as "<br>". Carriage returns
/// and apostrophes stay as they are.
std::string escape_html_text(std::string_view text);

}  // namespace quillpost_core
