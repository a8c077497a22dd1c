#pragma once
// Cleaning of a draft's HTML: the user's text by the editor rules, quoted blocks by the
// quoted-message rules.

#include <string>
#include <string_view>
#include <vector>

namespace quillpost_mime {

/// Cleans the editor HTML of a draft. Outermost `blockquote[data-quillpost-quoted]` blocks (the
/// first 128) are cleaned with `images::sanitize_compose_html`, everything else with the editor
/// allow-list. Never fails.
std::string mark_quoted_html(std::string_view html, const std::vector<std::string>& known_content_ids);

}  // namespace quillpost_mime
