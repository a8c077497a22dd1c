#pragma once
// Connection tokens and ids, their digests, and the comparison that does not leak where two digests differ.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_agents {

/// 32 bytes of operating-system randomness as 64 lowercase hexadecimal characters: every connection token,
/// grant id and approval id. None when the random source fails.
std::optional<std::string> random_hex_token();

/// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

/// Compares two texts in time that depends only on their lengths: every byte of the shorter length is
/// visited whatever the contents; equal only when the lengths are equal too.
bool constant_time_equal(std::string_view a, std::string_view b);

/// Whether the text has the form of a presented token: exactly 64 characters, each 0-9, a-f or A-F.
bool has_token_form(std::string_view text);

/// A UTC time in RFC 3339 with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that
/// hold the time exactly (2025-01-31T08:15:42.120+00:00).
std::string agent_time_text(std::chrono::system_clock::time_point time);

/// The keychain entry name of a grant's token: "quillpost/profile-{profile key}/agent-{grant id}/token-{token
/// hash}".
std::string connection_token_entry_name(std::string_view profile_key, std::string_view grant_id,
                                        std::string_view token_hash);

}  // namespace quillpost_agents
