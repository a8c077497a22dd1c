#pragma once
// Cleaning of a message quoted inside the composer's editor.

#include <string>
#include <string_view>
#include <vector>

namespace quillpost_mime::images {

/// Cleans quoted HTML: styles scoped under a wrapper carrying the digest of `html`, pictures only
/// as `cid:` references to `known_content_ids`, `cid:` links removed. Never fails; the same input
/// always gives the same output.
std::string sanitize_compose_html(std::string_view html, const std::vector<std::string>& known_content_ids);

/// The content ids that the `img` sources of `html` refer to (`cid:` sources), at most 256, in
/// document order.
std::vector<std::string> collect_image_sources(std::string_view html);

}  // namespace quillpost_mime::images
