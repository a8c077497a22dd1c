/*
 * Escapes plain text for content lines and for HTML, where the text form builds on the markup
 * form.
 */
#include "quillpost_core/object/text_values.hpp"

#include "quillpost_platform/content_lines.hpp"

namespace quillpost_core {

std::string escape_text_value(std::string_view text) { return quillpost_platform::escape_content_text(text); }

std::string escape_html_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  // Markup has to be escaped before this loop adds its own entities and break tags, or their
  // ampersands and angle brackets would be escaped as well.
  for (char c : escape_html_markup(text)) {
    if (c == '"') {
      out += "&quot;";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillpost_core
