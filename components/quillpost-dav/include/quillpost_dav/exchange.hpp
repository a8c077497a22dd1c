#pragma once
// One DAV request of a connected account: Basic authorization, redirects followed by hand and only inside
// the origin of the configured address, statuses turned into provider errors, bodies read within 4 MiB.
// The same URL rule judges every href a server sends, so nothing a server says leads a request (and its
// credentials) to another host, a plain-text scheme, or a URL with credentials, query or fragment.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_dav {

using quillpost_contracts::provider::ProviderError;

template <class T>
using DavResult = std::expected<T, ProviderError>;

inline constexpr std::uint64_t kBodyLimit = 4194304;
inline constexpr int kRedirectLimit = 3;

/// The connected session of a DAV account: the validated base address (origin of every request and base of
/// every href), the Basic credentials and the HTTP client (which never follows redirects itself). Immutable
/// once built; shared by every request in flight.
struct CalDavSession {
  quillpost_net::url::Url base_url;
  std::string username;
  std::string password;
  std::shared_ptr<quillpost_net::http::HttpClient> http;

  CalDavSession() = default;
  CalDavSession(const CalDavSession&) = delete;
  CalDavSession& operator=(const CalDavSession&) = delete;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The answer of a DAV request as `send_request` hands it over: status and headers, and for a success the
/// body as far as it arrived. A success's body is judged only by `read_response`, after whatever the caller
/// reads of the headers: when it broke off or ran past the limit, `body_failure` says so.
struct DavReply : quillpost_net::http::HttpResponse {
  std::optional<ProviderError> body_failure;
};

/// Sends `method` to `url` with Authorization first and then `headers`, following at most three redirects
/// inside the origin of the session's base address. Answers the last response with any non-3xx status.
/// Errors: Protocol "CalDAV request left configured origin", "Too many CalDAV redirects", "CalDAV redirect
/// lacks location", "Invalid CalDAV redirect", the errors of `resolve_server_href`; Network "CalDAV
/// request timed out", "CalDAV connection failed" when no answer came. The body of any other answer than a
/// success is left unread (the response then has an empty body).
boost::asio::awaitable<DavResult<DavReply>> send_request(std::shared_ptr<const CalDavSession> session,
                                                         std::string method, quillpost_net::url::Url url,
                                                         Headers headers, std::optional<std::string> body);

/// The error a non-2xx status stands for: 401 Auth(SignInRequired), 403 Auth(PermissionDenied), 404
/// NotFound, 412 Conflict, any other Protocol "CalDAV server rejected the request". None for 2xx.
std::optional<ProviderError> status_error(int status);

/// The body of a 2xx answer. Errors: those of `status_error`; TooLarge(4194304) for an announced or
/// received body over the limit; Network "CalDAV request timed out", "CalDAV connection failed" for a body
/// that broke off.
DavResult<std::string> read_response(DavReply response);

/// Resolves an href (from a server or a stored reference) against `base` and accepts it only inside the
/// base's origin, as https without user name, password, query, fragment or encoded separator. Errors:
/// Protocol "Invalid CalDAV resource URL", "CalDAV returned an untrusted URL".
DavResult<quillpost_net::url::Url> resolve_server_href(const quillpost_net::url::Url& base,
                                                       std::string_view href);

/// Network "CalDAV request timed out" for a timeout, Network "CalDAV connection failed" for anything else.
ProviderError map_transport_error(const quillpost_net::http::HttpError& error);

/// Whether the URL's path (without query and fragment) is non-empty and ends with "/".
bool is_collection_path(const quillpost_net::url::Url& url);

}  // namespace quillpost_dav
