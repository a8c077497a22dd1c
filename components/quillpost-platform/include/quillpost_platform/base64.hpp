#pragma once
// Standard base64 (RFC 4648 section 4: the "+/" alphabet) without line breaks, for every component:
// SASL exchanges, stored checkpoints, MIME bodies and headers, data: URLs.

#include <optional>
#include <string>
#include <string_view>

namespace quillpost_platform {

/// Appends the encoding of `bytes` to `out`; `pad` completes the last quantum with "=".
void base64_append(std::string_view bytes, std::string& out, bool pad = true);

/// The encoding of `bytes`; `pad` completes the last quantum with "=".
std::string base64_encode(std::string_view bytes, bool pad = true);

/// Decodes strictly: only the standard alphabet and no white space; when `padded`, the text is whole
/// quanta whose last one may end in one or two "=", otherwise "=" is refused; the unused bits of the
/// last character must be zero, and a length of 1 modulo 4 is never valid.
std::optional<std::string> base64_decode(std::string_view text, bool padded);

}  // namespace quillpost_platform
