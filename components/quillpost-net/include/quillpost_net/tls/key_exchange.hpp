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

}  // namespace quillpost_net::tls
