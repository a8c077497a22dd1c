#pragma once
// Whole-text rules over code points that several readers of entered text share.

#include <string_view>

namespace quillpost_platform::unicode {

/// `text` without characters of the Unicode White_Space property at either end. Bytes that are no
/// well-formed UTF-8 count as text and stay.
std::string_view trim_white_space(std::string_view text);

}  // namespace quillpost_platform::unicode
