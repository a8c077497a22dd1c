#pragma once
// The CSS half of the HTML clean-up: only CSS re-serialised token by token from allow-lists
// survives (no url(), no at-rule but @media, no function outside a short list, no raw "<").

#include <optional>
#include <string>
#include <string_view>

namespace quillpost_mime::images {

/// Filters the text of one `style` attribute. Gives nothing for a text over 65,536 bytes or when
/// no declaration survives; otherwise the surviving declarations as `name:value;` without
/// separators (for example `color:red;font-size:12px;`). Never fails.
std::optional<std::string> sanitize_style_attribute(std::string_view text);

/// Filters a style sheet. With a scope, every selector is put under the scope (and a leading
/// `html`/`body` compound becomes the matching quoted wrapper element). Gives the surviving rules
/// joined without separators, possibly empty. Never fails.
std::string sanitize_style_sheet(std::string_view text, std::optional<std::string_view> scope);

/// The contents of an HTML document's body and one sanitised style sheet built from its `style`
/// elements and the presentation attributes of `html` and `body`.
struct DocumentStyles {
  std::string body_html;
  std::string styles;
};

/// Parses `html` as a browser would and splits it as described at `DocumentStyles`. Never fails.
DocumentStyles extract_document_styles(std::string_view html);

}  // namespace quillpost_mime::images
