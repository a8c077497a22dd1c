#pragma once
// The Exchange transport: one SOAP envelope to the account's EWS endpoint over HTTPS and its reply
// back, or a provider error. Requests of one session go out one at a time; only read-only operations
// are sent again, and only after a network failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_ews::transport {

using quillpost_contracts::provider::ProviderError;

inline constexpr std::uint64_t MAX_RESPONSE_BYTES = 134217728;
inline constexpr int kAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryStep{250};
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kTransferTimeout{45};
inline constexpr std::chrono::seconds kDefaultThrottleDelay{30};

struct SoapTransport {
  quillpost_net::url::Url endpoint;
  std::string username;
  std::string password;
  // One connection at a time to the server, kept from request to request (NTLM signs in a connection,
  // not a request); a failed transfer closes it.
  std::shared_ptr<quillpost_net::http::HttpClient> client;
  // Held around each attempt, so that the requests of one session reach the server one at a time.
  std::shared_ptr<quillpost_platform::AsyncMutex> connection;
  std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
};

// The HTTP client options of a transport, built on `base` (trust anchors, connect overrides in tests).
quillpost_net::http::HttpClientOptions transport_options(quillpost_net::http::HttpClientOptions base);

// Checks the endpoint and the credentials and makes the transport with a new client and counter.
// Errors: Protocol "Invalid EWS server address", Protocol "EWS requires an HTTPS Exchange.asmx URL
// without credentials", Auth SignInRequired (blank user name, control character in it, empty password).
std::expected<SoapTransport, ProviderError> validate_ews_url(
    std::string_view url, std::string username, std::string password, boost::asio::any_io_executor executor,
    quillpost_net::http::HttpClientOptions base = {});

bool has_control_character(std::string_view text);

// Whether the envelope's operation (the first element in the messages namespace) only reads.
bool is_read_only_operation(std::string_view envelope);

std::optional<std::string> endpoint_host(const SoapTransport& transport);

// One attempt, the sign-in answering the server's challenge with NTLM or Basic (libcurl picks the one the
// server offers, NTLM first). Errors: those of map_transfer_error and map_status; TooLarge past
// MAX_RESPONSE_BYTES; Network "Exchange connection worker stopped" when the connection lock is unusable.
boost::asio::awaitable<std::expected<std::string, ProviderError>> perform_request(SoapTransport transport,
                                                                                  std::string envelope);

// Sends the envelope, three times at most (read-only operations after network failures, waiting 250 ms
// and then 500 ms between attempts; a request whose worker stopped is never sent again).
boost::asio::awaitable<std::expected<std::string, ProviderError>> send_with_retries(SoapTransport transport,
                                                                                    std::string envelope);

// The error of an HTTP client failure, told by libcurl's code: Network "Exchange {what} (transport code
// {code})" for a server that cannot be resolved, reached or heard from in time, a failed TLS handshake and
// any other interruption; Protocol for a refused certificate and a failed authentication exchange;
// Unsupported for a feature libcurl was built without; Auth SignInRequired for a refused login.
ProviderError map_transfer_error(const quillpost_net::http::HttpError& error);

// The error or success of an HTTP answer; `now` decides HTTP-date Retry-After values (the last
// Retry-After of the answer counts).
std::expected<void, ProviderError> map_status(const SoapTransport& transport,
                                              const quillpost_net::http::HttpResponse& response,
                                              quillpost_contracts::DateTime now);

}  // namespace quillpost_ews::transport
