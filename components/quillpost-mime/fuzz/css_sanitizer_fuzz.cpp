// libFuzzer target: the CSS filters on arbitrary text; nothing that loads or closes the style
// element may come out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

// Whether `name(` starts a function of that name: not when it ends a longer name, as the unit of
// "6url(" does (a dimension followed by a bracket).
bool has_function(const std::string& l, std::string_view name) {
  for (auto at = l.find(name); at != std::string::npos; at = l.find(name, at + 1)) {
    unsigned char before = at == 0 ? ' ' : static_cast<unsigned char>(l[at - 1]);
    bool name_character = before >= 0x80 || before == '-' || before == '_' ||
                          (before >= '0' && before <= '9') || (before >= 'a' && before <= 'z');
    if (!name_character) return true;
  }
  return false;
}

void check(const std::string& css) {
  std::string l = outside_strings(css);
  if (css.find('<') != std::string::npos || has_function(l, "url(") ||
      l.find("@import") != std::string::npos || has_function(l, "expression(")) {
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
