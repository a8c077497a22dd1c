#pragma once
// Steps of the CSS filter shared inside the component.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "css_syntax_internal.hpp"

namespace quillpost_mime::html {
struct Node;
}

namespace quillpost_mime::images {

/// The sanitised style sheet of a parsed document (as `DocumentStyles::styles` describes it).
std::string document_styles(html::Node& doc);

enum class CssMode { Value, Selector, Media };

/// Re-serialises component values under the allow-list of `mode`; nothing when rejected.
std::optional<std::string> sanitize_css_value(std::span<const css::ComponentValue> values, CssMode mode,
                                              int depth);
/// One declaration as `name:value;`, or nothing when the property or its value is refused.
std::optional<std::string> filter_css_declaration(std::string_view name,
                                                  std::span<const css::ComponentValue> value);
/// A rule prelude as a selector list, scoped when a scope is given; nothing when refused.
std::optional<std::string> scope_selector_list(std::span<const css::ComponentValue> prelude,
                                               std::optional<std::string_view> scope);
/// The `media` attribute of a style element in media mode.
std::optional<std::string> sanitize_media_text(std::string_view text);

}  // namespace quillpost_mime::images
