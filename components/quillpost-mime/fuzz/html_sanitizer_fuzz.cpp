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

// Each cleaner's result goes through one scan over a lower-cased copy, first for forbidden
// elements anywhere, then tag by tag for attributes. A finding calls abort, which libFuzzer
// records as a crash together with the input. The image source collector runs only for crashes;
// its result is dropped.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Reads the tags of the cleaner's own serialisation (attributes always as name="value").
void check(const std::string& html) {
  std::string l = lower(html);
  if (l.find("<script") != std::string::npos || l.find("<iframe") != std::string::npos ||
      l.find("<object") != std::string::npos || l.find("<svg") != std::string::npos) {
    std::abort();
  }
  std::size_t i = 0;
  while ((i = l.find('<', i)) != std::string::npos) {
    std::size_t end = i + 1;
    while (end < l.size() && l[end] != '>') {
      if (l[end] == '"') end = l.find('"', end + 1);
      // Must come before the increment, which would wrap npos to 0 and restart the scan.
      if (end == std::string::npos) std::abort();  // an unterminated attribute value
      ++end;
    }
    std::string tag = l.substr(i, end - i);
    // Sheet text is skipped up to its closing tag, since a quote or ">" in CSS would upset the tag
    // scan.
    if (tag.rfind("<style", 0) == 0 && tag.size() == 6) {
      std::size_t close = l.find("</style>", end);
      i = close == std::string::npos ? l.size() : close + 8;
      continue;
    }
    // For `<a href="x">`, a is 2 and eq is 7, so the name is the 4 characters from 3. Resuming at
    // the closing quote keeps blanks inside values from starting a name.
    for (std::size_t a = tag.find(' '); a != std::string::npos; a = tag.find(' ', a + 1)) {
      std::size_t eq = tag.find("=\"", a);
      if (eq == std::string::npos) break;
      std::string name = tag.substr(a + 1, eq - a - 1);
      std::size_t close = tag.find('"', eq + 2);
      std::string value = tag.substr(eq + 2, close - eq - 2);
      std::string compact;
      for (char c : value) {
        // Browsers ignore tabs and line breaks inside a URL scheme, so "java\nscript:" has to
        // compare as "javascript:".
        if (static_cast<unsigned char>(c) > 0x20) compact.push_back(c);
      }
      if (name.rfind("on", 0) == 0 || compact.rfind("javascript:", 0) == 0 ||
          compact.rfind("vbscript:", 0) == 0 ||
          (name == "style" &&
           (compact.find("url(") != std::string::npos || compact.find("expression(") != std::string::npos))) {
        std::abort();
      }
      a = close;
    }
    i = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  // The id "a" matches the known ids below, so input holding `cid:a` reaches the branches for
  // pictures that resolve.
  const std::vector<quillpost_mime::images::InlineImage> inline_images = {{"a", "image/png", "png", {}}};
  check(quillpost_mime::images::render_display_html(html, {}, inline_images).html);
  check(quillpost_mime::images::sanitize_compose_html(html, {"a"}));
  check(quillpost_mime::mark_quoted_html(html, {"a"}));
  (void)quillpost_mime::images::collect_image_sources(html);
  return 0;
}
