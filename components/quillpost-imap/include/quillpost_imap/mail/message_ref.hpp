#pragma once
// The stored remote id of an IMAP message: the compact JSON array [folder, UIDVALIDITY, UID].
// Stored in the database; the form never changes.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_imap {

/// `Protocol` carrying `text` (shown "Invalid data or provider response: {text}").
quillpost_contracts::provider::ProviderError invalid_response_error(std::string_view text);

}  // namespace quillpost_imap

namespace quillpost_imap::mail {

struct ImapMessageRef {
  std::string folder;             // never empty, no control characters
  std::uint32_t uidvalidity = 0;  // never 0
  std::uint32_t uid = 0;          // never 0
  friend bool operator==(const ImapMessageRef&, const ImapMessageRef&) = default;
};

/// ["INBOX",1,42]: no white space; in the string only '"', '\' and control characters are escaped.
std::string encode_message_ref(std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid);

/// Reads a remote id (white space between tokens allowed). Error: `Protocol` "Invalid IMAP message
/// reference" for anything but [non-empty string without controls, 1..4294967295, 1..4294967295].
std::expected<ImapMessageRef, quillpost_contracts::provider::ProviderError> decode_message_ref(
    std::string_view text);

/// The remote ids of the recorded UIDs that `found` lacks, ascending; none when nothing was recorded.
std::optional<std::vector<std::string>> missing_message_refs(
    const std::optional<std::set<std::uint32_t>>& recorded, const std::set<std::uint32_t>& found,
    std::string_view folder, std::uint32_t uidvalidity);

}  // namespace quillpost_imap::mail
