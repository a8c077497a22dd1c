#pragma once
// IMAP mailbox names in modified UTF-7 (RFC 3501 section 5.1.3).

#include <expected>
#include <string>
#include <string_view>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_imap::connection {

/// Decodes a mailbox name as the server sent it. Also accepts runs that encode printable ASCII,
/// adjacent runs and raw non-ASCII text outside runs. Decoded names never hold control characters.
/// Error: `Protocol` "Invalid IMAP folder encoding" (no partial result).
std::expected<std::string, quillpost_contracts::provider::ProviderError> decode_folder_name(
    std::string_view text);

/// Encodes a folder name (UTF-8); consecutive non-ASCII characters share one run, every run ends in "-".
/// Bytes that are not valid UTF-8 are taken as U+FFFD.
std::string encode_folder_name(std::string_view name);

}  // namespace quillpost_imap::connection
