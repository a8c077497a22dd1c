// libFuzzer target: the three HTML cleaners on arbitrary text, with an output check that no
// script element, event handler or javascript: URL comes out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quillpost_mime/images/compose_html.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_mime/quoted_html.hpp"

namespace {

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void check(const std::string& html) {
  std::string l = lower(html);
  if (l.find("<script") != std::string::npos || l.find("javascript:") != std::string::npos ||
      l.find("<iframe") != std::string::npos || l.find("url(") != std::string::npos) {
    std::abort();
  }
  // An event handler can only appear as an attribute name inside a tag.
  bool in_tag = false;
  char quote = 0;
  for (std::size_t i = 0; i < l.size(); ++i) {
    char c = l[i];
    if (!in_tag) {
      if (c == '<') in_tag = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"') {
      quote = c;
    } else if (c == '>') {
      in_tag = false;
    } else if (c == ' ' && i + 3 < l.size() && l[i + 1] == 'o' && l[i + 2] == 'n') {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  const std::vector<quillpost_mime::images::InlineImage> inline_images = {{"a", "image/png", "png", {}}};
  check(quillpost_mime::images::render_display_html(html, {}, inline_images).html);
  check(quillpost_mime::images::sanitize_compose_html(html, {"a"}));
  check(quillpost_mime::mark_quoted_html(html, {"a"}));
  (void)quillpost_mime::images::collect_image_sources(html);
  return 0;
}
