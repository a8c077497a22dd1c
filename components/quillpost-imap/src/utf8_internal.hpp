#pragma once
// Small UTF-8 helpers shared inside the component.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_imap::detail {

using quillpost_platform::unicode::append_utf8;
using quillpost_platform::unicode::decode_utf8;
using quillpost_platform::unicode::is_control;
using quillpost_platform::unicode::is_white_space;

/// True when any code point of valid UTF-8 `text` is a control character; invalid UTF-8 counts as true.
bool has_control(std::string_view text);

}  // namespace quillpost_imap::detail
