/*
 * Guards both ends of the JMAP HTTP exchange and turns each failure into a ProviderError. An
 * endpoint text is parsed and vetted, then a client is built with fixed timeouts and key exchange
 * groups. When a response arrives, its status is judged first, and only a 2xx body goes on to the
 * size check and the JSON reader. No state is kept between calls; the current time is handed in by
 * the caller.
 */
#include "quillpost_jmap/transport.hpp"

#include <algorithm>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/repeated_members.hpp"
#include "quillpost_net/tls/key_exchange.hpp"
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
  // These three replace whatever the caller set in `base`; its other fields, apart from the TLS
  // groups below, reach the client as given.
  base.connect_timeout = std::chrono::seconds(10);
  base.request_timeout = std::chrono::seconds(45);
  base.user_agent = "Quillpost/0.1";
  // The hybrid post-quantum group first where the TLS library has it, then the classic ones.
  static constexpr std::string_view kGroups[] = {"X25519MLKEM768", "X25519", "P-256", "P-384"};
  auto groups = quillpost_net::tls::usable_key_exchange_groups(kGroups);
  if (!groups) return std::unexpected(error_with_message("Cannot configure TLS"));
  base.tls_groups = std::move(*groups);
  auto client = quillpost_net::http::HttpClient::create(std::move(executor), std::move(base));
  if (!client) return std::unexpected(error_with_message("Cannot create HTTPS client"));
  return std::move(*client);
}

namespace {

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
// An empty text passes.
bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::expected<void, ProviderError> check_http_status(const quillpost_net::http::HttpResponseHead& response,
                                                     std::chrono::system_clock::time_point now) {
  using quillpost_contracts::provider::AuthError;
  const int status = response.status;
  if (status >= 200 && status <= 299) return {};
  // A redirect is an error here and is not followed, so requests stay on the configured endpoint.
  if (status >= 300 && status <= 399)
    return std::unexpected(error_with_message("JMAP redirect requires an explicitly configured endpoint"));
  switch (status) {
    case 401:
      return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
    case 403:
      return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
    case 404:
      return std::unexpected(ProviderError::not_found());
    case 409:
    case 412:
      return std::unexpected(ProviderError::conflict());
    case 413:
      return std::unexpected(ProviderError::too_large(kBlobLimit));
    case 429:
    case 503: {
      std::optional<std::string_view> header = response.headers.first("Retry-After");
      // A value with other bytes counts as no header at all, so the delay is then worked out
      // without it.
      if (header && !visible_ascii(*header)) header.reset();
      auto delay = quillpost_contracts::provider::retry_after_delay(
          header, quillpost_contracts::DateTime::from_sys(now), quillpost_contracts::Duration{.seconds = 60});
      quillpost_contracts::provider::ServerThrottle server;
      if (auto url = quillpost_net::url::parse(response.url); url && url->host) server.host = *url->host;
      server.status = static_cast<std::uint16_t>(status);
      server.server_delay = delay.server_delay;
      // Looked at for 429 only; a 503 leaves the field at its default. The header may occur
      // several times, and one policy naming uploads is enough.
      if (status == 429)
        server.upload_limit = std::ranges::any_of(response.headers.all("RateLimit-Policy"), [](auto value) {
          return quillpost_contracts::provider::rate_limit_policy_names_upload(std::string_view(value));
        });
      return std::unexpected(ProviderError::throttled({delay.delay, server}));
    }
    default:
      // 503 was taken above, so 500 or 502 lands here as a network error, while 400 or 410 falls
      // through to the protocol error.
      if (status >= 500 && status <= 599)
        return std::unexpected(ProviderError::network("Mail server is temporarily unavailable"));
      return std::unexpected(error_with_message("Mail server rejected the request"));
  }
}

std::expected<DiscoveryDocument, ProviderError> read_discovery_response_body(
    const quillpost_net::http::HttpResponse& response) {
  // Status comes before the body, so an HTML error page is reported by its status and not as
  // invalid JSON.
  QP_CHECK(check_http_status(response));
  if (response.body.size() > kDiscoveryBodyLimit)
    return std::unexpected(ProviderError::too_large(kDiscoveryBodyLimit));
  auto value = quillpost_contracts::json::read_json<quillpost_contracts::model::JsonValue>(response.body);
  if (!value) return std::unexpected(error_with_message("Server returned invalid JSON"));
  // The raw text is scanned a second time, with the empty path selecting the top level. A repeat
  // does not fail the read: the document is returned with the flag set, and the caller decides.
  bool repeated = !quillpost_contracts::json::check_repeated_members(
      response.body, [](std::span<const std::string> path, std::string_view) { return path.empty(); });
  return DiscoveryDocument{std::move(*value), repeated};
}

}  // namespace quillpost_jmap::transport
