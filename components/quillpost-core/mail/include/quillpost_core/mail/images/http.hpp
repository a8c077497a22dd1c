#pragma once
// Downloading one remote picture: only from public addresses over HTTPS on port 443, every redirect hop
// checked again, the connection bound to the addresses that were checked, the body bounded.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quillpost_core/object/core_error.hpp"
#include "quillpost_net/http/http_types.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_core::images::http {

inline constexpr std::size_t kMaxUrlBytes = 8192;
inline constexpr std::uint16_t kImagePort = 443;
inline constexpr int kMaxRedirects = 3;
inline constexpr std::size_t kMaxResolvedAddresses = 16;
inline constexpr std::chrono::seconds kDnsTimeout{4};
inline constexpr std::uint64_t kMaxImageBytes = 2'097'152;
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kReadTimeout{5};
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::string_view kAccept = "image/png,image/jpeg,image/gif,image/webp";

inline constexpr std::string_view kUrlRefused =
    "Only public HTTPS images on the standard port can be downloaded";
inline constexpr std::string_view kAddressRefused =
    "Images from local or private network addresses are blocked";

struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

/// A picture server's answer. `body` holds at most `kMaxImageBytes` bytes (a transport refuses more).
struct ImageResponse {
  int status = 0;
  quillpost_net::http::HttpHeaders headers;
  std::optional<std::uint64_t> content_length;
  std::string body;
};

/// Every lookup and request of a picture download goes through one of these.
class ImageTransport {
 public:
  virtual ~ImageTransport() = default;
  /// The addresses of `host` for `port`. Errors: the download error.
  virtual boost::asio::awaitable<std::expected<std::vector<SocketAddress>, CoreError>> resolve(
      std::string host, std::uint16_t port) = 0;
  /// GET `url`, connecting only to `addresses`. Errors: the download error.
  virtual boost::asio::awaitable<std::expected<ImageResponse, CoreError>> fetch(
      std::string url, std::vector<SocketAddress> addresses) = 0;
  /// Whether a download may connect to `address`: public addresses on port 443. Test transports that
  /// reach loopback servers widen this; the program's transport never does.
  virtual bool address_allowed(const SocketAddress& address) const;
};

/// The program's transport: the system resolver and a fresh HTTPS client per request (no proxy, no
/// redirects, no retries, the host pinned to the checked addresses, certificates verified).
class HttpImageTransport final : public ImageTransport {
 public:
  boost::asio::awaitable<std::expected<std::vector<SocketAddress>, CoreError>> resolve(
      std::string host, std::uint16_t port) override;
  boost::asio::awaitable<std::expected<ImageResponse, CoreError>> fetch(
      std::string url, std::vector<SocketAddress> addresses) override;
};

/// One download attempt of `source_url`, redirects included. Errors: the download error ("ImageDownload",
/// retryable); "Protocol" `kUrlRefused` or `kAddressRefused` (not retryable).
boost::asio::awaitable<std::expected<std::string, CoreError>> download_image(ImageTransport* transport,
                                                                             std::string source_url);

/// Nothing, or "Protocol" `kUrlRefused`: the URL is at most 8192 bytes, https, has a host, no user name or
/// password, and port 443.
std::expected<void, CoreError> check_image_url(const quillpost_net::url::Url& url);

/// False for loopback, private, shared, link-local, documentation, benchmarking, multicast, reserved
/// and IPv6 addresses outside 2000::/3 (and the 6to4, Teredo-style and ISATAP forms inside it).
bool is_public_address(const boost::asio::ip::address& address);

/// The system resolver's addresses of `host` (at most 17), within 4 seconds. Errors: the download error.
boost::asio::awaitable<std::expected<std::vector<SocketAddress>, CoreError>> resolve_image_host(
    std::string host, std::uint16_t port);

/// Extra connection settings of `fetch_image`, for test transports: requests to the URL's host go to
/// `connect_port` on the pinned address instead of port 443.
struct FetchSettings {
  std::optional<std::uint16_t> connect_port;
  /// A PEM file of trust anchors instead of the built-in root authorities.
  std::string ca_file;
};

/// GET `url` with the Accept header, connecting only to `addresses`. The body is read up to
/// `kMaxImageBytes`. Errors: the download error.
boost::asio::awaitable<std::expected<ImageResponse, CoreError>> fetch_image(
    std::string url, std::vector<SocketAddress> addresses, FetchSettings settings = {});

}  // namespace quillpost_core::images::http
