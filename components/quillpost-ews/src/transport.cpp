#include "quillpost_ews/transport.hpp"

#include <fmt/format.h>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_ews/ntlm.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ews::transport {

namespace asio = boost::asio;
namespace http = quillpost_net::http;
using quillpost_contracts::provider::AuthError;

namespace {

// The libcurl codes (CURLcode of curl/curl.h) that a failed transfer is told by.
constexpr int kCurlNotBuiltIn = 4;
constexpr int kCurlCouldntResolveHost = 6;
constexpr int kCurlCouldntConnect = 7;
constexpr int kCurlOperationTimedOut = 28;
constexpr int kCurlSslConnectError = 35;
constexpr int kCurlSslCertProblem = 58;
constexpr int kCurlPeerFailedVerification = 60;
constexpr int kCurlLoginDenied = 67;
constexpr int kCurlSslIssuerError = 83;
constexpr int kCurlAuthError = 94;

constexpr std::string_view kUrlRefused = "EWS requires an HTTPS Exchange.asmx URL without credentials";
constexpr std::string_view kReadOnlyOperations[] = {"GetItem",
                                                    "FindItem",
                                                    "GetFolder",
                                                    "FindFolder",
                                                    "ResolveNames",
                                                    "SyncFolderItems",
                                                    "SyncFolderHierarchy",
                                                    "GetUserOofSettingsRequest",
                                                    "GetUserAvailabilityRequest"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f' || text.front() == '\v')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v')) {
    text.remove_suffix(1);
  }
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first word of each comma-separated challenge.
bool offers_scheme(const http::HttpResponse& response, std::string_view scheme) {
  for (std::string_view value : response.headers.all("WWW-Authenticate")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view challenge = trim(value.substr(0, comma));
      auto space = challenge.find_first_of(" \t");
      if (ascii_iequals(challenge.substr(0, space), scheme)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The token of the server's NTLM challenge ("NTLM <base64>"), decoded.
std::optional<std::string> ntlm_challenge_token(const http::HttpResponse& response) {
  for (std::string_view value : response.headers.all("WWW-Authenticate")) {
    value = trim(value);
    auto space = value.find_first_of(" \t");
    if (space == std::string_view::npos || !ascii_iequals(value.substr(0, space), "NTLM")) continue;
    if (auto decoded = quillpost_platform::base64_decode(trim(value.substr(space)), true)) return decoded;
  }
  return std::nullopt;
}

quillpost_contracts::DateTime now_utc() {
  return quillpost_contracts::DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      quillpost_platform::SystemClock::instance().now()));
}

}  // namespace

http::HttpClientOptions transport_options(http::HttpClientOptions base) {
  base.connect_timeout = kConnectTimeout;
  base.request_timeout = kTransferTimeout;
  base.max_body_bytes = MAX_RESPONSE_BYTES;
  // Requests of a session go out one at a time; one kept connection also carries an NTLM sign-in.
  base.max_host_connections = 1;
  base.forbid_reuse = false;
  return base;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::expected<SoapTransport, ProviderError> validate_ews_url(std::string_view url, std::string username,
                                                             std::string password,
                                                             asio::any_io_executor executor,
                                                             http::HttpClientOptions base) {
  auto parsed = quillpost_net::url::parse(url);
  if (!parsed) return std::unexpected(ProviderError::protocol("Invalid EWS server address"));
  if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() || parsed->has_credentials() ||
      parsed->query || parsed->fragment || parsed->path != "/EWS/Exchange.asmx") {
    return std::unexpected(ProviderError::protocol(std::string(kUrlRefused)));
  }
  if (trim(username).empty() || has_control_character(username) || password.empty()) {
    return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  }
  auto client = http::HttpClient::create(std::move(executor), transport_options(std::move(base)));
  if (!client) return std::unexpected(ProviderError::network("Could not prepare EWS request"));
  return SoapTransport{.endpoint = std::move(*parsed),
                       .username = std::move(username),
                       .password = std::move(password),
                       .client = std::move(*client),
                       .connection = std::make_shared<quillpost_platform::AsyncMutex>(),
                       .received_bytes = std::make_shared<std::atomic<std::uint64_t>>(0)};
}

bool is_read_only_operation(std::string_view envelope) {
  auto reader = quillpost_net::xml::XmlReader::create(envelope);
  if (!reader) return false;
  for (;;) {
    auto event = reader->next();
    if (!event || event->kind == quillpost_net::xml::XmlEventKind::EndOfDocument) return false;
    if (event->kind != quillpost_net::xml::XmlEventKind::StartElement) continue;
    if (event->namespace_uri != xml::MESSAGES_NS) continue;
    return std::ranges::find(kReadOnlyOperations, event->local_name) != std::end(kReadOnlyOperations);
  }
}

std::optional<std::string> endpoint_host(const SoapTransport& transport) { return transport.endpoint.host; }

ProviderError map_transfer_error(const http::HttpError& error) {
  // Failures of the client itself, before or beside the transfer.
  switch (error.kind) {
    case http::HttpErrorKind::TooLarge:
      return ProviderError::too_large(MAX_RESPONSE_BYTES);
    case http::HttpErrorKind::Cancelled:
      return ProviderError::network("EWS request worker stopped");
    case http::HttpErrorKind::InvalidRequest:
      return ProviderError::network("Could not prepare EWS request");
    default:
      break;
  }
  const int code = error.transport_code;
  // A refused certificate or a failed handshake stays a Tls error whatever its text: nothing of the request
  // reached the server, which the send queue and the synchronisation read from the Tls kind (as Protocol or
  // Network a message that never left would count as possibly sent).
  const bool tls = error.kind == http::HttpErrorKind::Tls;
  const auto interrupted = [code, tls](std::string_view what) {
    std::string text = fmt::format("Exchange {} (transport code {})", what, code);
    return tls ? ProviderError::tls(std::move(text)) : ProviderError::network(std::move(text));
  };
  switch (code) {
    case kCurlNotBuiltIn:
      return ProviderError::unsupported(
          "This build lacks an authentication or TLS feature required by Exchange. Update Quillpost and "
          "check "
          "the EWS transport diagnostics.");
    case kCurlSslCertProblem:
    case kCurlPeerFailedVerification:
    case kCurlSslIssuerError:
      return ProviderError::tls(
          "Exchange TLS certificate validation failed. Check the server certificate and the device's trusted "
          "certificates.");
    case kCurlLoginDenied:
      return ProviderError::auth(AuthError::SignInRequired);
    case kCurlAuthError:
      return ProviderError::protocol(
          "Exchange authentication negotiation failed (transport code 94). On Windows, use DOMAIN\\username "
          "or "
          "your sign-in address and ask your administrator to check NTLM policy and Exchange Extended "
          "Protection. This error does not prove the password is wrong.");
    case kCurlCouldntResolveHost:
      return interrupted("could not resolve the server");
    case kCurlCouldntConnect:
      return interrupted("could not connect to the server");
    case kCurlOperationTimedOut:
      return interrupted("timed out");
    case kCurlSslConnectError:
      return interrupted(
          "TLS handshake failed; check the server certificate and certificate revocation access");
    default:
      break;
  }
  if (code != 0) return interrupted("connection interrupted");
  switch (error.kind) {
    case http::HttpErrorKind::RedirectRefused:
      return ProviderError::protocol("EWS redirected the request");
    case http::HttpErrorKind::Protocol:
      return ProviderError::protocol("Exchange sent an answer that is not valid HTTP");
    default:
      return ProviderError::network("Exchange connection interrupted");
  }
}

std::expected<void, ProviderError> map_status(const SoapTransport& transport,
                                              const http::HttpResponse& response,
                                              quillpost_contracts::DateTime now) {
  const int status = response.status;
  if (status == 200) return {};
  if (status == 401) return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  if (status == 403) return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  if (status == 429 || status == 503) {
    auto header = response.headers.first("Retry-After");
    auto delay = quillpost_contracts::provider::retry_after_delay(
        header, now,
        quillpost_contracts::Duration{static_cast<std::uint64_t>(kDefaultThrottleDelay.count()), 0});
    quillpost_contracts::provider::Throttle throttle;
    throttle.retry_after = delay.delay;
    throttle.server =
        quillpost_contracts::provider::ServerThrottle{.host = endpoint_host(transport),
                                                      .status = static_cast<std::uint16_t>(status),
                                                      .server_delay = delay.server_delay,
                                                      .upload_limit = false};
    return std::unexpected(ProviderError::throttled(std::move(throttle)));
  }
  if (status == 500) {
    QP_CHECK(xml::parse_soap_response(response.body));
    return {};
  }
  if (status >= 300 && status <= 399)
    return std::unexpected(ProviderError::protocol("EWS redirected the request"));
  return std::unexpected(ProviderError::protocol(fmt::format("EWS returned HTTP {}", status)));
}

namespace {

asio::awaitable<http::HttpResult> send_once(SoapTransport transport, std::string body,
                                            std::optional<std::string> authorization) {
  http::HttpRequest request;
  request.method = "POST";
  // The empty opening of the NTLM handshake may go again; an operation goes out at most once. Both keep
  // to the signed-in connection.
  request.repeatable = body.empty();
  request.url = transport.endpoint.href();
  request.headers.add("Content-Type", "text/xml; charset=utf-8");
  request.headers.add("Accept", "text/xml");
  if (authorization) request.headers.add("Authorization", std::move(*authorization), true);
  request.body = std::move(body);
  // The body is taken piece by piece: each piece counts as received when it arrives, also one of a reply
  // then refused for its size, and the reply may not pass the limit.
  struct Received {
    std::string body;
    bool overflow = false;
  };
  auto received = std::make_shared<Received>();
  http::BodySink sink;
  sink.on_data = [received, counter = transport.received_bytes](std::string_view piece) {
    counter->fetch_add(piece.size(), std::memory_order_relaxed);
    if (received->body.size() + piece.size() > MAX_RESPONSE_BYTES) {
      received->overflow = true;
      return false;
    }
    received->body.append(piece);
    return true;
  };
  request.sink = std::move(sink);
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  auto response = co_await transport.client->send(std::move(request));
  if (received->overflow) {
    co_return std::unexpected(http::HttpError{.kind = http::HttpErrorKind::TooLarge,
                                              .during_connect = false,
                                              .detail = "response body exceeds the limit",
                                              .transport_code = 0});
  }
  if (response) response->body = std::move(received->body);
  co_return response;
}

// The NTLM handshake on the client's one connection, ending with the request itself.
asio::awaitable<std::expected<http::HttpResponse, ProviderError>> send_with_ntlm(SoapTransport transport,
                                                                                 std::string envelope) {
  auto challenged = co_await send_once(
      transport, std::string(), "NTLM " + quillpost_platform::base64_encode(ntlm::negotiate_message()));
  if (!challenged) co_return std::unexpected(map_transfer_error(challenged.error()));
  if (challenged->status != 401) {
    QP_CO_CHECK(map_status(transport, *challenged, now_utc()));
    co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  }
  auto token = ntlm_challenge_token(*challenged);
  auto challenge = token ? ntlm::parse_challenge(*token) : std::nullopt;
  if (!challenge) co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  auto client_challenge = ntlm::random_client_challenge();
  auto answer = client_challenge
                    ? ntlm::authenticate_message(*challenge, ntlm::split_user_name(transport.username),
                                                 transport.password, *client_challenge, ntlm::filetime_now())
                    : std::nullopt;
  if (!answer) {
    co_return std::unexpected(
        ProviderError::unsupported("NTLM sign-in to Exchange (this system's crypto library offers no MD5)"));
  }
  auto response =
      co_await send_once(transport, envelope, "NTLM " + quillpost_platform::base64_encode(*answer));
  if (!response) co_return std::unexpected(map_transfer_error(response.error()));
  co_return std::move(*response);
}

}  // namespace

asio::awaitable<std::expected<std::string, ProviderError>> perform_request(SoapTransport transport,
                                                                           std::string envelope) {
  auto guard = co_await transport.connection->lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Exchange connection worker stopped"));
  SignInState& sign_in = *transport.sign_in;
  const std::string basic =
      "Basic " + quillpost_platform::base64_encode(transport.username + ":" + transport.password);
  std::optional<std::string> first_authorization;
  if (sign_in.scheme == SignInState::Scheme::Basic) first_authorization = basic;
  auto sent = co_await send_once(transport, envelope, std::move(first_authorization));
  if (!sent) co_return std::unexpected(map_transfer_error(sent.error()));
  http::HttpResponse response = std::move(*sent);
  // The server's challenge picks the sign-in: NTLM when it offers it, else Basic.
  if (response.status == 401 && offers_scheme(response, "NTLM")) {
    QP_CO_LET(auto signed_in, send_with_ntlm(transport, envelope));
    response = std::move(signed_in);
    if (response.status != 401) sign_in.scheme = SignInState::Scheme::Ntlm;
  } else if (response.status == 401 && sign_in.scheme != SignInState::Scheme::Basic &&
             offers_scheme(response, "Basic")) {
    std::optional<std::string> authorization = basic;
    auto again = co_await send_once(transport, envelope, std::move(authorization));
    if (!again) co_return std::unexpected(map_transfer_error(again.error()));
    response = std::move(*again);
    if (response.status != 401) sign_in.scheme = SignInState::Scheme::Basic;
  }
  QP_CO_CHECK(map_status(transport, response, now_utc()));
  co_return std::move(response.body);
}

asio::awaitable<std::expected<std::string, ProviderError>> send_with_retries(SoapTransport transport,
                                                                             std::string envelope) {
  const bool read_only = is_read_only_operation(envelope);
  for (int attempt = 0;; ++attempt) {
    auto result = co_await perform_request(transport, envelope);
    if (result) co_return result;
    if (!result.error().is(quillpost_contracts::provider::ProviderErrorKind::Network) || !read_only ||
        attempt + 1 >= kAttempts) {
      co_return result;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kRetryStep * (attempt + 1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quillpost_ews::transport
