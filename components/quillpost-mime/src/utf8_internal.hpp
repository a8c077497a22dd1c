#pragma once
// UTF-8 checks shared inside the component.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillpost_mime::detail {

/// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view s);
/// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace quillpost_mime::detail
