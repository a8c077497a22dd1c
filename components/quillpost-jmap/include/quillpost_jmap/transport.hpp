#pragma once
// The HTTPS rules of the JMAP transport that discovery shares: which URLs are endpoints, the client it
// talks through, and how a discovery answer's status and body are read.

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

// A URL that may be an endpoint: https, with a host, and no user name, password or fragment.
// Errors (Protocol): "Invalid HTTPS endpoint", "Endpoints must use HTTPS without embedded credentials or
// fragments".
std::expected<quillpost_net::url::Url, quillpost_contracts::provider::ProviderError> parse_https_endpoint(
    std::string_view text);

// The discovery client: connect 10 s, request 45 s, no redirects, user agent "Quillpost/0.1".
std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, quillpost_contracts::provider::ProviderError>
build_https_client(boost::asio::any_io_executor executor, quillpost_net::http::HttpClientOptions base = {});

// The statuses every JMAP answer reads alike: 401 Auth SignInRequired, 403 Auth PermissionDenied, 404
// NotFound, 409/412 Conflict; nothing for the others.
std::optional<quillpost_contracts::provider::ProviderError> common_status_error(int status);

// 2xx passes; 401/403 Auth, 404 NotFound, 409/412 Conflict, 413 TooLarge, 429/503 Throttled, other 5xx
// Network, other statuses Protocol.
std::expected<void, quillpost_contracts::provider::ProviderError> check_http_status(
    const quillpost_net::http::HttpResponse& response);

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
