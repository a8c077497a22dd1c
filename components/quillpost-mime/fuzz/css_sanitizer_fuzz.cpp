// libFuzzer target: the CSS filters on arbitrary text; nothing that loads or closes the style
// element may come out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quillpost_mime/images/css_sanitizer.hpp"

namespace {

void check(const std::string& css) {
  std::string l = css;
  for (char& c : l) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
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
