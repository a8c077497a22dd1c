// libFuzzer target: the CSS filters on arbitrary text; nothing that loads or closes the style
// element may come out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quillpost_mime/images/css_sanitizer.hpp"

namespace {

// The text outside quoted strings, lower-cased: "url(" inside a string is text, not a fetch. The
// filters always close the strings they write, so an unbalanced quote here is itself a failure.
std::string outside_strings(const std::string& css) {
  std::string l;
  char quote = 0;
  for (std::size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
        l.push_back(' ');
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c == '\\') {  // an escaped character of a name: never a delimiter
      ++i;
      l.push_back('_');
      continue;
    }
    l.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  if (quote != 0) std::abort();
  return l;
}

void check(const std::string& css) {
  std::string l = outside_strings(css);
  if (css.find('<') != std::string::npos || l.find("url(") != std::string::npos ||
      l.find("@import") != std::string::npos || l.find("expression(") != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto attribute = quillpost_mime::images::sanitize_style_attribute(text)) check(*attribute);
  std::string sheet = quillpost_mime::images::sanitize_style_sheet(text, std::nullopt);
  check(sheet);
  check(quillpost_mime::images::sanitize_style_sheet(
      text, std::string_view("[data-quillpost-quoted-scope=\"0\"]")));
  check(quillpost_mime::images::sanitize_style_sheet(sheet, std::nullopt));
  return 0;
}
