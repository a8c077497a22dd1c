#pragma once
// Key-exchange groups offered in a TLS handshake.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillpost_net::tls {

/// Of `wanted` (OpenSSL group names, "X25519", "P-256", in order of preference), those the TLS library
/// knows, in the same order and joined with ":"; none when it knows none of them. A group the library
/// lacks (the hybrid post-quantum ones before OpenSSL 3.5) is left out rather than failing the list.
std::optional<std::string> usable_key_exchange_groups(std::span<const std::string_view> wanted);

/// The groups every connection of the program offers unless its caller names others: the hybrid
/// post-quantum X25519MLKEM768 where the library has it, then X25519, P-256 and P-384 (worked out once a
/// process). Never the machine's OpenSSL configuration, which may put a costly group first.
const std::optional<std::string>& standard_key_exchange_groups();

}  // namespace quillpost_net::tls
