#pragma once
// HttpClient: HTTPS (and loopback HTTP) requests on libcurl's multi interface, driven by the shared
// Asio runtime: no thread per request, one connection pool per client.
//
//   auto client = HttpClient::create(rt.executor(), {});
//   auto r = co_await client->send({.url = "https://example.org/"});
//   if (r && r->status == 200) use(r->body);
//
// Rules every request follows: server certificates are verified against the program's built-in root
// authorities (quillpost_net/tls/root_authorities.hpp) with host name checking, TLS 1.2 or newer; redirects
// are never followed (see follow_redirects for the caller's side); the body is capped, an announced
// Content-Length above the cap fails before any body byte is read; a connect timeout and a deadline for
// the whole request apply; cancelling the awaiting coroutine (Asio cancellation slot, with_timeout,
// with_cancellation) stops the transfer at once; a request that is not repeatable (HttpRequest::repeatable)
// is sent at most once, its answer lost with a dead connection being an error, never a second request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_net/http/http_error.hpp"
#include "quillpost_net/http/http_types.hpp"

namespace quillpost_net::http {

using HttpResult = std::expected<HttpResponse, HttpError>;

// Sends connections for `host`:`port` to `to_host`:`to_port` instead, without touching name resolution:
// certificate checks and the Host header still use the original name. For tests, where a fake server on
// loopback stands in for a real service.
struct ConnectOverride {
  std::string host;
  std::uint16_t port = 443;
  std::string to_host = "127.0.0.1";
  std::uint16_t to_port = 0;
};

// Binds `host`:`port` to fixed addresses: the client connects only to them and never looks the name up
// (certificate checks and the Host header still use the name).
struct PinnedHost {
  std::string host;
  std::uint16_t port = 443;
  // Numeric IPv4 or IPv6 addresses (IPv6 without brackets).
  std::vector<std::string> addresses;
};

// An address and port the client may open a connection to.
struct AllowedPeer {
  std::string address;  // numeric, as inet_ntop writes it
  std::uint16_t port = 0;
  friend bool operator==(const AllowedPeer&, const AllowedPeer&) = default;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // From sending the request until the last body byte; a request may set its own.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(45)};
  // Default body cap; a request may set its own.
  std::uint64_t max_body_bytes = 100ull * 1024 * 1024;
  // The User-Agent header of every request; empty: none is sent.
  std::string user_agent{};
  // A PEM file of trust anchors used instead of the built-in root authorities.
  std::string ca_file{};
  // Plain http:// requests are refused unless this is set (loopback servers: the model server, the
  // sign-in redirect listener in tests).
  bool allow_plain_http = false;
  std::vector<ConnectOverride> connect_overrides{};
  // Connections open at once to one host; further requests wait for a free one. 0: no limit.
  long max_host_connections = 0;
  std::vector<PinnedHost> pinned_hosts{};
  // When set, a connection to any other address or port is refused before it is opened.
  std::optional<std::vector<AllowedPeer>> allowed_peers{};
  // Ignore configured and environment proxies.
  bool no_proxy = false;
  // Close each connection after its request instead of keeping it for the next one.
  bool forbid_reuse = false;
  // Fail when no body data arrives for this long.
  std::optional<std::chrono::milliseconds> read_timeout{};
  // The key-exchange groups offered, in order, as an OpenSSL group list ("X25519:P-256"); empty: the
  // program's standard groups (tls/key_exchange.hpp).
  std::string tls_groups{};
};

class HttpClient {
 public:
  // Errors: InvalidRequest when libcurl cannot be set up with these options.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(boost::asio::any_io_executor executor,
                                                                      HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its answer. Safe to call from any thread, concurrently.
  // Errors: Connect, Timeout, Tls, Network, Protocol, TooLarge, Cancelled, InvalidRequest (a header value
  // with a control byte, a URL that is not http(s), plain http when not allowed).
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  // How many connections the client has opened so far (for tests and benchmarks of connection reuse).
  std::uint64_t connections_opened() const noexcept;
  // How many of those TLS connections resumed the session of an earlier one (tests and benchmarks).
  std::uint64_t sessions_resumed() const noexcept;

  const HttpClientOptions& options() const noexcept;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillpost_net::http
