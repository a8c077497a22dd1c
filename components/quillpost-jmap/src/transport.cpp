#include "quillpost_jmap/transport.hpp"

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/repeated_members.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap {

using quillpost_contracts::provider::ProviderError;

ProviderError error_with_message(std::string text) { return ProviderError::protocol(std::move(text)); }

}  // namespace quillpost_jmap

namespace quillpost_jmap::transport {

std::expected<quillpost_net::url::Url, ProviderError> parse_https_endpoint(std::string_view text) {
  auto url = quillpost_net::url::parse(text);
  if (!url) return std::unexpected(error_with_message("Invalid HTTPS endpoint"));
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->fragment) {
    return std::unexpected(
        error_with_message("Endpoints must use HTTPS without embedded credentials or fragments"));
  }
  return std::move(*url);
}

std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, ProviderError> build_https_client(
    boost::asio::any_io_executor executor, quillpost_net::http::HttpClientOptions base) {
  base.connect_timeout = std::chrono::seconds(10);
  base.request_timeout = std::chrono::seconds(45);
  base.user_agent = "Quillpost/0.1";
  auto client = quillpost_net::http::HttpClient::create(std::move(executor), std::move(base));
  if (!client) return std::unexpected(error_with_message("Cannot create HTTPS client"));
  return std::move(*client);
}

std::optional<ProviderError> common_status_error(int status) {
  using quillpost_contracts::provider::AuthError;
  switch (status) {
    case 401:
      return ProviderError::auth(AuthError::SignInRequired);
    case 403:
      return ProviderError::auth(AuthError::PermissionDenied);
    case 404:
      return ProviderError::not_found();
    case 409:
    case 412:
      return ProviderError::conflict();
    default:
      return std::nullopt;
  }
}

std::expected<void, ProviderError> check_http_status(const quillpost_net::http::HttpResponse& response) {
  int status = response.status;
  if (status >= 200 && status <= 299) return {};
  if (auto common = common_status_error(status)) return std::unexpected(std::move(*common));
  switch (status) {
    case 413:
      return std::unexpected(ProviderError::too_large(kDiscoveryBodyLimit));
    case 429:
    case 503: {
      quillpost_contracts::provider::Throttle throttle;
      throttle.retry_after = quillpost_contracts::Duration{.seconds = 60};
      quillpost_contracts::provider::ServerThrottle server;
      server.status = static_cast<std::uint16_t>(status);
      throttle.server = server;
      return std::unexpected(ProviderError::throttled(throttle));
    }
    default:
      if (status >= 500)
        return std::unexpected(ProviderError::network("Server error " + std::to_string(status)));
      return std::unexpected(error_with_message("Unexpected HTTP status " + std::to_string(status)));
  }
}

std::expected<DiscoveryDocument, ProviderError> read_discovery_response_body(
    const quillpost_net::http::HttpResponse& response) {
  QP_CHECK(check_http_status(response));
  if (response.body.size() > kDiscoveryBodyLimit)
    return std::unexpected(ProviderError::too_large(kDiscoveryBodyLimit));
  auto value = quillpost_contracts::json::read_json<quillpost_contracts::model::JsonValue>(response.body);
  if (!value) return std::unexpected(error_with_message("Server returned invalid JSON"));
  bool repeated = !quillpost_contracts::json::check_repeated_members(
      response.body, [](std::span<const std::string> path, std::string_view) { return path.empty(); });
  return DiscoveryDocument{std::move(*value), repeated};
}

}  // namespace quillpost_jmap::transport
