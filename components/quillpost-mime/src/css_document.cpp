// Style sheet extraction from a whole HTML document.

#include "css_sanitizer_internal.hpp"
#include "html_dom_internal.hpp"
#include "quillpost_mime/images/css_sanitizer.hpp"

namespace quillpost_mime::images {
namespace {

constexpr std::size_t kMaxStyleElements = 64;
constexpr std::size_t kMaxStyleText = 262'144;

std::string_view trim_css_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Turns presentational attributes of a root element into a rule: a body with bgcolor "red" yields
// body{background-color:red;}. Nothing is added when no declaration survives filtering.
void append_root_rule(const html::Node* element, std::string_view selector, std::string& styles) {
  if (element == nullptr) return;
  std::string declarations;
  // The legacy attributes come first, so a declaration in the style attribute overrides them by
  // order.
  if (const std::string* bg = element->attribute("bgcolor")) declarations += "background-color:" + *bg + ";";
  if (const std::string* text = element->attribute("text")) declarations += "color:" + *text + ";";
  if (const std::string* style = element->attribute("style")) declarations += *style;
  if (auto clean = sanitize_style_attribute(declarations)) {
    styles += selector;
    styles.push_back('{');
    styles += *clean;
    styles.push_back('}');
  }
}

}  // namespace

DocumentStyles extract_document_styles(std::string_view html_text) {
  html::Node doc = html::parse_document(html_text);
  DocumentStyles result;
  result.styles = document_styles(doc);
  // Without a body element, body_html stays empty.
  if (const html::Node* body = html::find_first(doc, "body"))
    result.body_html = html::serialize_children(*body);
  return result;
}

std::string document_styles(html::Node& doc) {
  std::string styles;
  auto style_elements = html::find_all(doc, [](const html::Node& n) { return n.name == "style"; });
  std::size_t taken = 0;
  for (html::Node* style : style_elements) {
    // Skipped elements count too, which bounds the work and not just the output.
    if (taken++ >= kMaxStyleElements) break;
    if (const std::string* type = style->attribute("type")) {
      // A blank type is treated like a missing one; other types are not CSS and are passed over.
      std::string_view t = trim_css_space(*type);
      if (!t.empty() && !css::ascii_iequals(t, "text/css")) continue;
    }
    std::string text = html::text_content(*style);
    if (text.size() > kMaxStyleText) continue;
    std::string sheet = sanitize_style_sheet(text, std::nullopt);
    // A media attribute becomes an enclosing media block. If it cannot be cleaned, the sheet is
    // dropped, since keeping it would apply the rules unconditionally.
    if (const std::string* media = style->attribute("media"); media && !trim_css_space(*media).empty()) {
      auto clean = sanitize_media_text(trim_css_space(*media));
      if (!clean) continue;
      sheet = "@media " + *clean + "{" + sheet + "}";
    }
    // A sheet that does not fit is left out whole, so no rule is cut in half; a later, smaller one
    // may still fit.
    if (styles.size() + sheet.size() <= kMaxStyleText) styles += sheet;
  }
  // Placed last so that these rules win over equally specific ones from the sheets. They are not
  // held to the size limit above.
  append_root_rule(html::find_first(doc, "html"), "html", styles);
  append_root_rule(html::find_first(doc, "body"), "body", styles);
  return styles;
}

}  // namespace quillpost_mime::images
