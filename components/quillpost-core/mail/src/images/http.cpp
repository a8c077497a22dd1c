/*
 * Downloads one picture over HTTPS, connecting only to addresses that passed the public address
 * test. download_image drives a loop in which every hop is upgraded to HTTPS, checked as a URL,
 * turned into addresses, checked address by address and only then fetched. A redirect sends its
 * target through the same steps again. The transport supplies the lookup and the fetch;
 * HttpImageTransport forwards both to resolve_image_host and fetch_image. The addresses that were
 * checked are the ones handed to the HTTP client, so the order of check and fetch must stay as it
 * is.
 */
#include "quillpost_core/mail/images/http.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_net/dns/system_lookup.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_core::images::http {

namespace {

namespace asio = boost::asio;
namespace url = quillpost_net::url;

CoreError download_error() { return image_download_error(); }

// Other 3xx answers, such as 304, are not followed and fail the 2xx test in download_image.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool public_v4(const asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  auto in = [a](std::uint32_t network, int prefix) {
    // Shifting a 32-bit value by 32 is undefined in C++, so a prefix of 0 gets its mask
    // separately.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    return (a & mask) == network;
  };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
           in(0xC0586300, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) ||
           in(0xCB007100, 24) || a >= 0xE0000000);
}

bool public_v6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  // The bytes are in network order, so group(i) is the i-th 16-bit group as the address is
  // written.
  auto group = [&b](int i) { return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]); };
  const std::uint16_t g0 = group(0);
  const std::uint16_t g1 = group(1);
  // Works as an allow list: only first groups 2000 to 3fff go on to the exceptions below. Loopback
  // ::1, link-local fe80:: and IPv4-mapped ::ffff:a.b.c.d all fall outside it and need no rule of
  // their own.
  if (g0 < 0x2000 || g0 > 0x3FFF) return false;
  if (g0 == 0x2001 && g1 < 0x0200) return false;
  if (g0 == 0x2001 && g1 == 0x0DB8) return false;
  if (g0 == 0x2002) return false;
  if (g0 == 0x3FFF && g1 < 0x1000) return false;
  // Looks at the lower half of the address, so it applies under any prefix: 2a00:1::5efe:a00:1 has
  // group 4 = 0 and group 5 = 5efe, and is refused although 2a00 is in range.
  if ((group(4) == 0x0000 || group(4) == 0x0200) && group(5) == 0x5EFE) return false;
  return true;
}

// Gives the address when the host is written as one, and nullopt for a name, which download_image
// then has to resolve.
std::optional<asio::ip::address> literal_host(const url::Url& u) {
  if (!u.host) return std::nullopt;
  std::string text = *u.host;
  if (u.host_kind == url::HostKind::Ipv6) {
    // The host carries its square brackets. Below 2 characters the unsigned size() - 2 would wrap,
    // and substr(1) would throw on an empty text.
    if (text.size() < 2) return std::nullopt;
    text = text.substr(1, text.size() - 2);
  } else if (u.host_kind != url::HostKind::Ipv4) {
    return std::nullopt;
  }
  boost::system::error_code error;
  auto address = asio::ip::make_address(text, error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace

bool ImageTransport::address_allowed(const SocketAddress& address) const {
  return address.port == kImagePort && is_public_address(address.address);
}

bool is_public_address(const asio::ip::address& address) {
  return address.is_v4() ? public_v4(address.to_v4()) : public_v6(address.to_v6());
}

// Applies to each hop. Plain http is refused here, so download_image has to upgrade the URL first;
// a URL with a user name, a password or another port is refused as well.
std::expected<void, CoreError> check_image_url(const url::Url& u) {
  const bool ok = u.href().size() <= kMaxUrlBytes && u.scheme == "https" && u.host && !u.host->empty() &&
                  u.host_kind != url::HostKind::Empty && u.username.empty() && u.password.empty() &&
                  u.effective_port() == kImagePort;
  if (!ok) return std::unexpected(protocol_error(kUrlRefused));
  return {};
}

asio::awaitable<std::expected<std::vector<SocketAddress>, CoreError>> resolve_image_host(std::string host,
                                                                                         std::uint16_t port) {
  // The lookup runs on a thread of its own, so a slow name server holds up neither other pictures nor the
  // lookups of mail connections; past the time limit its answer is dropped.
  auto timed = co_await quillpost_platform::with_timeout(
      quillpost_platform::SystemClock::instance(), kDnsTimeout,
      quillpost_net::dns::lookup_system_host(std::move(host), port));
  // The outer value is missing when the time ran out, the inner one when the lookup failed;
  // callers see the same error for both.
  if (!timed || !*timed) co_return std::unexpected(download_error());
  std::vector<SocketAddress> out;
  for (const auto& endpoint : **timed) {
    // Stops one past the limit on purpose: with a limit of 8, a ninth address is still kept, so
    // download_image sees too many and refuses the host instead of working on a shortened list.
    if (out.size() > kMaxResolvedAddresses) break;
    out.push_back(SocketAddress{endpoint.address(), endpoint.port()});
  }
  co_return out;
}

asio::awaitable<std::expected<ImageResponse, CoreError>> fetch_image(std::string request_url,
                                                                     std::vector<SocketAddress> addresses,
                                                                     FetchSettings settings) {
  auto parsed = url::parse(request_url);
  if (!parsed || !parsed->host || addresses.empty()) co_return std::unexpected(download_error());
  std::string host = *parsed->host;
  if (parsed->host_kind == url::HostKind::Ipv6 && host.size() >= 2) host = host.substr(1, host.size() - 2);

  quillpost_net::http::HttpClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.request_timeout = kRequestTimeout;
  options.read_timeout = kReadTimeout;
  // The body limit is kept by the sink below, so that the answer's head is seen before any of its body.
  options.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // Through a proxy the peer would be the proxy, and the checked addresses would say nothing about
  // where the request ends up.
  options.no_proxy = true;
  options.forbid_reuse = true;
  options.ca_file = settings.ca_file;
  std::vector<quillpost_net::http::AllowedPeer> peers;
  // Ties the name to the addresses already checked, so the connection does not depend on a second
  // lookup that might answer differently.
  quillpost_net::http::PinnedHost pin{host, kImagePort, {}};
  for (const auto& a : addresses) {
    pin.addresses.push_back(a.address.to_string());
    // The peer list has to name the port really connected to: connect_port when it is set,
    // otherwise the port of the address. The pin keeps kImagePort, the port in the URL.
    peers.push_back({a.address.to_string(), settings.connect_port.value_or(a.port)});
  }
  const bool literal = parsed->host_kind == url::HostKind::Ipv4 || parsed->host_kind == url::HostKind::Ipv6;
  if (!literal) options.pinned_hosts.push_back(pin);
  if (settings.connect_port) {
    options.connect_overrides.push_back(
        {host, kImagePort, addresses.front().address.to_string(), *settings.connect_port});
  }
  options.allowed_peers = std::move(peers);
  auto executor = co_await asio::this_coro::executor;
  auto client = quillpost_net::http::HttpClient::create(executor, std::move(options));
  if (!client) co_return std::unexpected(download_error());
  quillpost_net::http::HttpRequest request;
  request.url = parsed->href();
  request.headers.add("Accept", std::string(kAccept));
  // A redirect's body is never read, whatever its size or pace: the next hop does not need it. Nor is a
  // body announced above the limit.
  struct Received {
    std::optional<quillpost_net::http::HttpResponseHead> head;
    std::string body;
    bool over = false;
  };
  // Shared by this coroutine and both callbacks. The sink is moved into the request and on into
  // the client, so the state must not depend on which of them ends first.
  auto received = std::make_shared<Received>();
  quillpost_net::http::BodySink sink;
  sink.on_head = [received](const quillpost_net::http::HttpResponseHead& head) {
    // Stored before the verdict is returned: when the answer is false, send() ends with an error
    // and this copy is the only record of the status and headers.
    received->head = head;
    return !is_redirect(head.status) && !(head.content_length && *head.content_length > kMaxImageBytes);
  };
  sink.on_data = [received](std::string_view data) {
    // Tested before appending, so the body never grows past the limit. With 10 bytes left, a chunk
    // of 10 is taken and one of 11 stops the transfer. This also covers answers that announce no
    // length.
    if (received->body.size() + data.size() > kMaxImageBytes) {
      received->over = true;
      return false;
    }
    received->body.append(data);
    return true;
  };
  request.sink = std::move(sink);
  auto response = co_await (*client)->send(std::move(request));
  // Tells a stop wanted by on_head from a real failure. For a 302, on_head keeps the head and
  // returns false, send() reports Cancelled, and the stored head becomes the result with an empty
  // body. A stop by on_data sets `over`, which matters when the very first chunk is too large and
  // the body is still empty.
  const bool stopped_after_head = !response &&
                                  response.error().kind == quillpost_net::http::HttpErrorKind::Cancelled &&
                                  received->head && !received->over && received->body.empty();
  if (!response && !stopped_after_head) co_return std::unexpected(download_error());
  const quillpost_net::http::HttpResponseHead& head = response ? *response : *received->head;
  ImageResponse out;
  out.status = head.status;
  out.headers = head.headers;
  out.content_length = head.content_length;
  out.body = std::move(received->body);
  co_return out;
}

asio::awaitable<std::expected<std::vector<SocketAddress>, CoreError>> HttpImageTransport::resolve(
    std::string host, std::uint16_t port) {
  auto found = co_await resolve_image_host(std::move(host), port);
  co_return found;
}

asio::awaitable<std::expected<ImageResponse, CoreError>> HttpImageTransport::fetch(
    std::string request_url, std::vector<SocketAddress> addresses) {
  auto response = co_await fetch_image(std::move(request_url), std::move(addresses));
  co_return response;
}

// `transport` is borrowed and must outlive the coroutine. The result is the raw body; whether it
// is a picture is decided later by decode_image_checked.
asio::awaitable<std::expected<std::string, CoreError>> download_image(ImageTransport* transport,
                                                                      std::string source_url) {
  auto current = url::parse(source_url);
  if (!current) co_return std::unexpected(download_error());
  // `hop` counts the redirects followed so far. With a limit of 3, hops 0 to 2 may redirect and
  // hop 3 may still deliver the picture, but a redirect from hop 3 fails.
  for (int hop = 0;; ++hop) {
    if (current->scheme == "http") {
      // The same host over HTTPS on the standard port.
      url::Url upgraded = *current;
      upgraded.scheme = "https";
      // An explicit port belonged to the http service: http on port 8080 becomes https without a
      // port. Keeping it would make check_image_url refuse the URL.
      upgraded.port.reset();
      auto reparsed = url::parse(upgraded.href());
      if (!reparsed) co_return std::unexpected(download_error());
      current = std::move(*reparsed);
    }
    QP_CO_CHECK(check_image_url(*current));

    std::vector<SocketAddress> addresses;
    if (auto literal = literal_host(*current)) {
      addresses.push_back({*literal, kImagePort});
    } else {
      QP_CO_LET(auto resolved, transport->resolve(*current->host, kImagePort));
      addresses = std::move(resolved);
    }
    // One refused address refuses the whole host, because the fetch gets the full list and may
    // connect to any of it.
    const bool refused = addresses.empty() || addresses.size() > kMaxResolvedAddresses ||
                         std::any_of(addresses.begin(), addresses.end(),
                                     [&](const SocketAddress& a) { return !transport->address_allowed(a); });
    if (refused) co_return std::unexpected(protocol_error(kAddressRefused));

    QP_CO_LET(auto response, transport->fetch(current->href(), std::move(addresses)));

    if (is_redirect(response.status)) {
      if (hop >= kMaxRedirects) co_return std::unexpected(download_error());
      auto location = response.headers.first("Location");
      if (!location) co_return std::unexpected(download_error());
      // Tab and ASCII 32 to 126 only, so a Location with raw UTF-8 bytes fails here rather than
      // reaching the URL resolver.
      const bool printable = std::all_of(location->begin(), location->end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 32 && u <= 126);
      });
      if (!printable) co_return std::unexpected(download_error());
      // Location may be relative: "../z.png" seen from path /x/y.png gives /z.png. The loop then
      // checks the new URL from the start.
      auto next = url::resolve(*current, *location);
      if (!next) co_return std::unexpected(download_error());
      current = std::move(*next);
      continue;
    }
    if (response.status < 200 || response.status > 299) co_return std::unexpected(download_error());
    // fetch_image returns such an answer as a success with an empty body, since it stopped after
    // the head; this line turns it into an error.
    if (response.content_length && *response.content_length > kMaxImageBytes)
      co_return std::unexpected(download_error());
    // Nothing here decompresses, so encoded bytes would reach the signature test as they are.
    if (auto encoding = response.headers.first("Content-Encoding"); encoding && *encoding != "identity")
      co_return std::unexpected(download_error());
    if (response.body.empty() || response.body.size() > kMaxImageBytes)
      co_return std::unexpected(download_error());
    co_return std::move(response.body);
  }
}

}  // namespace quillpost_core::images::http
