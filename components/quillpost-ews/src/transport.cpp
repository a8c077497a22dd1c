/*
 * Sends SOAP envelopes to an Exchange server over HTTPS and turns what goes wrong into provider
 * errors. validate_ews_url checks address and sign-in and builds the transport, which is then
 * passed by value; its copies share one connection lock and one counter of received bytes.
 * send_with_retries drives a call: it reads from the envelope whether the operation only reads,
 * then runs perform_request, which holds the lock for a whole exchange. Failed transfers go
 * through map_transfer_error and completed answers through map_status, and the kind of error they
 * choose decides whether a request may be sent again.
 */
#include "quillpost_ews/transport.hpp"

#include <fmt/format.h>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_ews/xml.hpp"
#include "quillpost_net/xml/xml_reader.hpp"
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

// map_transfer_error puts this text into the error and send_with_retries recognises a cancelled
// request by it, so both must use the same constant.
constexpr std::string_view kWorkerStopped = "EWS request worker stopped";
constexpr std::string_view kUrlRefused = "EWS requires an HTTPS Exchange.asmx URL without credentials";
// Names of the request elements as they stand in the envelope, matched exactly. An operation
// listed here may be sent more than once after a network failure, so one that changes data does
// not belong in the list: it could be applied twice.
constexpr std::string_view kReadOnlyOperations[] = {"GetItem",
                                                    "FindItem",
                                                    "GetFolder",
                                                    "FindFolder",
                                                    "ResolveNames",
                                                    "SyncFolderItems",
                                                    "SyncFolderHierarchy",
                                                    "GetUserOofSettingsRequest",
                                                    "GetUserAvailabilityRequest"};

// Strips ASCII white space and returns a view into the argument, which must outlive the result.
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

quillpost_contracts::DateTime now_utc() {
  return quillpost_contracts::DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      quillpost_platform::SystemClock::instance().now()));
}

}  // namespace

// The caller's other options stay as they are; the timeouts, the size limit and the connection
// handling set here replace whatever the base held.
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
  // Basic sign-in sends the password in a form that is easily read back, hence the insistence on
  // HTTPS. The path is compared exactly, including its case, and a query or fragment is refused
  // too.
  if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() || parsed->has_credentials() ||
      parsed->query || parsed->fragment || parsed->path != "/EWS/Exchange.asmx") {
    return std::unexpected(ProviderError::protocol(std::string(kUrlRefused)));
  }
  // Trimming serves just this test: a name of blanks counts as missing, but an accepted name is
  // stored with its blanks. The password is tested for being empty and nothing else.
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

// Looks for the first element in the messages namespace, which names the operation; the SOAP
// envelope and header elements before it belong to other namespaces and are passed over. An
// envelope that cannot be parsed or holds no such element gives false, so in doubt a request is
// not repeated.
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

// The kind chosen matters as much as the text: send_with_retries repeats nothing but network
// errors. A timeout or failed handshake may therefore be tried again, whereas a refused
// certificate or sign-in is reported at once.
ProviderError map_transfer_error(const http::HttpError& error) {
  const int code = error.transport_code;
  // Failures of the client itself, without a libcurl code.
  if (code == 0) {
    switch (error.kind) {
      case http::HttpErrorKind::TooLarge:
        return ProviderError::too_large(MAX_RESPONSE_BYTES);
      case http::HttpErrorKind::Cancelled:
        return ProviderError::network(std::string(kWorkerStopped));
      case http::HttpErrorKind::InvalidRequest:
        return ProviderError::network("Could not prepare EWS request");
      default:
        // Other failures without a code leave this switch and reach the default of the next one,
        // which reports an interrupted connection with transport code 0.
        break;
    }
  }
  const auto interrupted = [code](std::string_view what) {
    return ProviderError::network(fmt::format("Exchange {} (transport code {})", what, code));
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
      return ProviderError::protocol(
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
      return interrupted("connection interrupted");
  }
}

std::expected<void, ProviderError> map_status(const SoapTransport& transport,
                                              const http::HttpResponse& response,
                                              quillpost_contracts::DateTime now) {
  const int status = response.status;
  if (status == 200) return {};
  if (status == 401) return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  if (status == 403) return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  // Both answers ask the client to slow down. They become a throttle error that carries the delay
  // and the host, and send_with_retries hands it back without waiting itself.
  if (status == 429 || status == 503) {
    // The last Retry-After of the answer counts (the client keeps only the final answer's headers).
    const auto values = response.headers.all("Retry-After");
    std::optional<std::string_view> header;
    if (!values.empty()) header = values.back();
    // `now` is needed because Retry-After may be a point in time instead of a number of seconds.
    // The default delay is passed along for an answer that has no header.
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
  // Exchange reports SOAP faults with status 500, so the body is parsed for the precise error. If
  // the parser finds none, the answer counts as delivered and the caller gets the body.
  if (status == 500) {
    QP_CHECK(xml::parse_soap_response(response.body));
    return {};
  }
  if (status >= 300 && status <= 399)
    return std::unexpected(ProviderError::protocol("EWS redirected the request"));
  return std::unexpected(ProviderError::protocol(fmt::format("EWS returned HTTP {}", status)));
}

asio::awaitable<std::expected<std::string, ProviderError>> perform_request(SoapTransport transport,
                                                                           std::string envelope) {
  // The guard lives until this coroutine ends, so the next request waits for the complete answer
  // and not just for the sending.
  auto guard = co_await transport.connection->lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Exchange connection worker stopped"));
  http::HttpRequest request;
  request.method = "POST";
  // An operation goes out at most once on its own; libcurl sends it again only within the server's
  // authentication exchange, after a 401.
  request.repeatable = false;
  request.url = transport.endpoint.href();
  request.headers.add("Content-Type", "text/xml; charset=utf-8");
  request.headers.add("Accept", "text/xml");
  request.body = std::move(envelope);
  request.auth = http::HttpAuth{
      .username = transport.username, .password = transport.password, .basic = true, .ntlm = true};
  // The body is taken piece by piece: each piece counts as received when it arrives, also one of a reply
  // then refused for its size, and the reply may not pass the limit.
  struct Received {
    std::string body;
    bool overflow = false;
  };
  // Shared with the sink, so the buffer stays alive for as long as the client holds the callback,
  // even if this coroutine is destroyed first.
  auto received = std::make_shared<Received>();
  http::BodySink sink;
  sink.on_data = [received, counter = transport.received_bytes](std::string_view piece) {
    counter->fetch_add(piece.size(), std::memory_order_relaxed);
    // A reply of exactly MAX_RESPONSE_BYTES is still accepted. The piece that would pass the limit
    // is not stored, and returning false stops the transfer.
    if (received->body.size() + piece.size() > MAX_RESPONSE_BYTES) {
      received->overflow = true;
      return false;
    }
    received->body.append(piece);
    return true;
  };
  request.sink = std::move(sink);
  // Leaves the limit to the sink above, which counts the bytes and records the overflow itself.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  auto response = co_await transport.client->send(std::move(request));
  // Tested before the response, because a transfer stopped by the sink can come back as a failed
  // send and would then be reported as an interrupted connection.
  if (received->overflow) co_return std::unexpected(ProviderError::too_large(MAX_RESPONSE_BYTES));
  if (!response) co_return std::unexpected(map_transfer_error(response.error()));
  // The sink took the body, so it is put back before map_status, which parses it for status 500.
  response->body = std::move(received->body);
  QP_CO_CHECK(map_status(transport, *response, now_utc()));
  co_return std::move(response->body);
}

// The lock is taken inside perform_request, so it is free during the wait between two attempts and
// other requests can go out meanwhile.
asio::awaitable<std::expected<std::string, ProviderError>> send_with_retries(SoapTransport transport,
                                                                             std::string envelope) {
  const bool read_only = is_read_only_operation(envelope);
  for (int attempt = 0;; ++attempt) {
    auto result = co_await perform_request(transport, envelope);
    if (result) co_return result;
    // A request whose worker stopped (its caller went away) is not sent again.
    const auto* network = std::get_if<ProviderError::Network>(&result.error().value);
    // `attempt` starts at 0, so kAttempts counts the first sending too. If it were 3, a reading
    // operation would go out at most three times, with waits of one and then two kRetryStep
    // between them. A writing operation goes out once, since a lost answer does not show whether
    // the server carried it out.
    if (network == nullptr || network->detail == kWorkerStopped || !read_only || attempt + 1 >= kAttempts) {
      co_return result;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kRetryStep * (attempt + 1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quillpost_ews::transport
