#pragma once
// Live trials of candidate mail endpoints: connect, reach TLS (directly or by the protocol's upgrade
// command), ask one question whose answer shows the service is what its type claims, and hang up. A probe
// never signs in and never sends a user name or password; unencrypted endpoints are refused unseen.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/transport.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_discovery::probe {

inline constexpr std::size_t MAX_PROBE_CANDIDATES = 64;
inline constexpr std::size_t PROBE_CONCURRENCY = 16;
inline constexpr std::chrono::seconds PROBE_TIME_LIMIT{3};
inline constexpr std::uint64_t PROBE_BYTE_BUDGET = 131'072;
inline constexpr std::chrono::seconds SMTP_COMMAND_TIME_LIMIT{3};
inline constexpr std::string_view PROBE_CLIENT_NAME = "localhost";
inline constexpr std::size_t POP3_LINE_LIMIT = 8'192;

// Tries one endpoint text ("imaps://host:993"); the error of the first check that failed. No time limit
// of its own.
boost::asio::awaitable<std::expected<void, quillpost_contracts::provider::ProviderError>> probe_endpoint(
    std::string endpoint, quillpost_connection::TrustAnchors trust_anchors);

// Probes the distinct candidates, 16 at a time, 3 seconds each, and returns those that passed in
// ascending byte order. More than 64 candidates are not probed at all.
boost::asio::awaitable<std::set<std::string>> probe_endpoints(
    std::vector<std::string> candidates, quillpost_connection::TrustAnchors trust_anchors);

}  // namespace quillpost_discovery::probe
