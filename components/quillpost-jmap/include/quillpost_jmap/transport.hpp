#pragma once
// The HTTPS rules of the JMAP transport that discovery shares: which URLs are endpoints, the client it
// talks through, and how a discovery answer's status and body are read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_jmap {

// The Protocol error carrying `text`.
quillpost_contracts::provider::ProviderError error_with_message(std::string text);

}  // namespace quillpost_jmap

namespace quillpost_jmap::transport {

inline constexpr std::uint64_t kDiscoveryBodyLimit = 4 * 1024 * 1024;
// The largest blob the provider moves, and the limit a refusal as too large reports.
inline constexpr std::uint64_t kBlobLimit = 100ull * 1024 * 1024;

// A URL that may be an endpoint: https, with a host, and no user name, password or fragment.
// Errors (Protocol): "Invalid HTTPS endpoint", "Endpoints must use HTTPS without embedded credentials or
// fragments".
std::expected<quillpost_net::url::Url, quillpost_contracts::provider::ProviderError> parse_https_endpoint(
    std::string_view text);

// The discovery client: connect 10 s, request 45 s, no redirects, user agent "Quillpost/0.1".
std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, quillpost_contracts::provider::ProviderError>
build_https_client(boost::asio::any_io_executor executor, quillpost_net::http::HttpClientOptions base = {});

// The one reading of an HTTP status for every JMAP, DAV and discovery answer: 2xx passes; 3xx Protocol "JMAP
// redirect requires an explicitly configured endpoint"; 401 Auth SignInRequired, 403 Auth PermissionDenied,
// 404 NotFound, 409/412 Conflict, 413 TooLarge(kBlobLimit); 429/503 Throttled with the server's Retry-After
// (60 s without one, a date measured from `now`), the response URL's host, and for 429 whether a
// RateLimit-Policy names a blob upload policy; other 5xx Network "Mail server is temporarily unavailable";
// every other status Protocol "Mail server rejected the request". Reads only the status, those two headers
// and the URL.
std::expected<void, quillpost_contracts::provider::ProviderError> check_http_status(
    const quillpost_net::http::HttpResponseHead& response,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A discovery answer's document: its JSON value, and whether its top-level object named a member twice.
struct DiscoveryDocument {
  quillpost_contracts::model::JsonValue value;
  bool repeated_member = false;
};

// The status check, the 4 MiB body limit (already enforced by the request), then JSON.
// Errors: those of check_http_status; TooLarge; Protocol "Server returned invalid JSON".
std::expected<DiscoveryDocument, quillpost_contracts::provider::ProviderError> read_discovery_response_body(
    const quillpost_net::http::HttpResponse& response);

}  // namespace quillpost_jmap::transport
