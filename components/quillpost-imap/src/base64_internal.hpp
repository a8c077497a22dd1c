#pragma once
// Standard base64 (RFC 4648) for the SASL exchanges and the checkpoint's delta form.

#include <optional>
#include <string>
#include <string_view>

namespace quillpost_imap::detail {

std::string base64_encode(std::string_view bytes, bool pad);

/// Decodes strictly: only the standard alphabet, padding only when `padded` (then required to complete
/// the last quantum), zero unused bits, no length of 1 modulo 4.
std::optional<std::string> base64_decode(std::string_view text, bool padded);

}  // namespace quillpost_imap::detail
