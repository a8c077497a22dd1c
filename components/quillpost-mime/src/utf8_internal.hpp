#pragma once
// UTF-8 checks shared inside the component.

#include <cstddef>
#include <string>
#include <string_view>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_mime::detail {

using quillpost_platform::unicode::utf8_sequence_length;
inline bool is_valid_utf8(std::string_view s) { return quillpost_platform::unicode::is_utf8(s); }
/// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
/// The same, keeping the bytes of `s` when they are valid already.
std::string into_valid_utf8(std::string&& s);

}  // namespace quillpost_mime::detail
