#pragma once
// Attribute filters and helpers shared by the HTML cleaners.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html_dom_internal.hpp"

namespace quillpost_mime::images {
/// The quoted-message attribute filter: keep, replace or remove one attribute.
std::optional<std::string> filter_quoted_attribute(std::string_view element, std::string_view attribute,
                                                   std::string_view value,
                                                   const std::vector<std::string>& known_content_ids);
}  // namespace quillpost_mime::images

namespace quillpost_mime {
/// The editor attribute filter: keep, replace or remove one attribute.
std::optional<std::string> filter_compose_attribute(std::string_view element, std::string_view attribute,
                                                    std::string_view value,
                                                    const std::vector<std::string>& known_content_ids);
/// `class`, `id` and `dir` of the first `html` or `body` element, as ` name="value"` text.
std::string root_element_attributes(const html::Node& document, std::string_view element);
}  // namespace quillpost_mime
