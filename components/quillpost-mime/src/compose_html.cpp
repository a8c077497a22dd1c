// Cleaning of quoted messages for the composer's editor.

#include <algorithm>

#include "html_filters_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_mime/images/compose_html.hpp"
#include "quillpost_mime/images/css_sanitizer.hpp"

namespace quillpost_mime {

// Each attribute is written with a leading space, so the result can be appended straight after a
// tag name. A missing element or attribute adds nothing.
std::string root_element_attributes(const html::Node& document, std::string_view element) {
  const html::Node* node = html::find_first(document, element);
  std::string out;
  if (node == nullptr) return out;
  for (std::string_view attr : {"class", "id", "dir"}) {
    const std::string* value = node->attribute(attr);
    if (value == nullptr) continue;
    out.push_back(' ');
    out += attr;
    out += "=\"";
    // The value sits between double quotes, so these three characters are the ones escaped; ">"
    // and single quotes can stay as they are.
    for (char c : *value) {
      if (c == '&') {
        out += "&amp;";
      } else if (c == '"') {
        out += "&quot;";
      } else if (c == '<') {
        out += "&lt;";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace quillpost_mime

namespace quillpost_mime::images {
namespace {

constexpr std::size_t kMaxScopedStyleText = 262'144;
constexpr std::size_t kMaxImageSources = 256;

// The match is exact and case-sensitive, both for the "cid:" prefix and for the id after it.
bool known_cid(std::string_view value, const std::vector<std::string>& known) {
  if (!value.starts_with("cid:")) return false;
  std::string_view id = value.substr(4);
  return std::find(known.begin(), known.end(), id) != known.end();
}

}  // namespace

// Decides one attribute value: the text to keep, possibly rewritten, or nullopt when it is
// refused. sanitize_compose_html installs it as the policy filter.
std::optional<std::string> filter_quoted_attribute(std::string_view element, std::string_view attribute,
                                                   std::string_view value,
                                                   const std::vector<std::string>& known_content_ids) {
  if (attribute == "style") return sanitize_style_attribute(value);
  if (attribute == "href" || attribute == "cite") {
    // The policy has to list the cid scheme for images, so links that use it are turned away here.
    if (value.size() >= 4 && value.starts_with("cid:")) return std::nullopt;
    return std::string(value);
  }
  // An image source is kept only when it names a known content id; a remote address such as an
  // https one is refused.
  if (attribute == "src" && element == "img") {
    if (known_cid(value, known_content_ids)) return std::string(value);
    return std::nullopt;
  }
  return std::string(value);
}

// Cleans the body markup under the policy, then adds the message's own styles, confined to a
// wrapper whose attribute value is derived from the message. Without styles, the plain cleaned
// fragment is returned.
std::string sanitize_compose_html(std::string_view html_text,
                                  const std::vector<std::string>& known_content_ids) {
  DocumentStyles styles = extract_document_styles(html_text);

  html::Policy policy;
  policy.elements = html::rich_elements();
  // With no known ids, no image source could pass the filter, so the element is dropped as well.
  if (known_content_ids.empty()) policy.elements.erase("img");
  policy.generic_attributes = {"lang",
                               "title",
                               "style",
                               "class",
                               "dir",
                               "id",
                               "data-quillpost-quoted-scope",
                               "data-quillpost-quoted-html",
                               "data-quillpost-quoted-body"};
  policy.element_attributes = html::rich_element_attributes();
  policy.element_attributes["a"] = {"href", "hreflang"};
  policy.element_attributes["blockquote"] = {"cite", "data-quillpost-quoted"};
  policy.url_schemes = {"https", "http", "mailto", "cid"};
  policy.link_rel = "noopener noreferrer";
  // Captures by reference, which holds because the policy is used and destroyed within this call.
  policy.filter = [&](std::string_view element, std::string_view attribute, std::string_view value) {
    return filter_quoted_attribute(element, attribute, value, known_content_ids);
  };
  std::string cleaned = html::clean_fragment(styles.body_html, policy);
  if (styles.styles.empty()) return cleaned;

  // The scope comes from the whole input, so the same message gets the same scope each time and
  // different messages quoted together stay apart.
  std::string hex = quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(html_text));
  std::string scope = "[data-quillpost-quoted-scope=\"" + hex + "\"]";
  std::string css;
  // The collected styles are unscoped, so they are filtered a second time to put the scope on
  // their selectors. Text over the limit leaves the sheet empty.
  if (styles.styles.size() <= kMaxScopedStyleText) css = sanitize_style_sheet(styles.styles, scope);
  std::string body;
  // The wrappers are needed only if a scoped rule survived. Their nesting of scope, html and body
  // mirrors the selectors that scope_selector_list writes in place of html and body, so the two
  // must change together.
  if (css.find(scope) != std::string::npos) {
    html::Node doc = html::parse_document(html_text);
    body = "<div data-quillpost-quoted-scope=\"" + hex + "\"><div data-quillpost-quoted-html=\"true\"" +
           root_element_attributes(doc, "html") + "><div data-quillpost-quoted-body=\"true\"" +
           root_element_attributes(doc, "body") + ">" + cleaned + "</div></div></div>";
  } else {
    body = std::move(cleaned);
  }
  return "<style>" + css + "</style>" + body;
}

// Returns the ids without their "cid:" prefix. Repeated ids are kept and count towards the limit,
// which ends the list early without an error.
std::vector<std::string> collect_image_sources(std::string_view html_text) {
  html::Node doc = html::parse_document(html_text);
  std::vector<std::string> out;
  auto images = html::find_all(doc, [](const html::Node& n) {
    return n.name == "img" && !n.foreign && n.attribute("src") != nullptr;
  });
  // The dereference below relies on the predicate above, which required a src attribute.
  for (const html::Node* img : images) {
    const std::string& src = *img->attribute("src");
    if (src.size() < 4 || !src.starts_with("cid:")) continue;
    out.push_back(src.substr(4));
    if (out.size() >= kMaxImageSources) break;
  }
  return out;
}

}  // namespace quillpost_mime::images
