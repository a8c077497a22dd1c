#pragma once
// Following redirects by hand. The client never follows one by itself; callers that accept redirects
// (discovery, downloads) use follow_redirects, which keeps credentials on their origin.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/http/http_error.hpp"
#include "quillpost_net/http/http_types.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_net::http {

// Scheme, host (lower case) and port (default port filled in) of an absolute http(s) URL: the URL
// module's origin.
using Origin = url::Origin;

// Errors: InvalidRequest for a text that is not an absolute http(s) URL with a host.
std::expected<Origin, HttpError> origin_of(std::string_view url);

// Resolves `location` (absolute or relative) against `base`. Errors: InvalidRequest.
std::expected<std::string, HttpError> resolve_location(std::string_view base, std::string_view location);

// True for the headers that carry a credential: Authorization, Proxy-Authorization, Cookie, and every
// header marked sensitive.
bool is_credential_header(const HttpHeader& header) noexcept;

enum class CrossOriginCredentials : std::uint8_t {
  Refuse,  // a request carrying credentials is not redirected to another origin
  Drop,    // credentials are removed and the redirect is followed without them
};

struct RedirectPolicy {
  int max_redirects = 5;
  CrossOriginCredentials cross_origin = CrossOriginCredentials::Refuse;
  // Checked for each target before it is requested; false refuses the redirect.
  std::function<bool(std::string_view url)> accept_target;
};

// Sends `request` and follows 301, 302, 303, 307 and 308 answers up to the policy's limit; returns the
// first answer that is not one of those (a 3xx without Location is returned as it is).
// 303, and 301/302 after a POST, continue as GET without a body; 307 and 308 keep method and body.
// Errors: those of HttpClient::send, and RedirectRefused when the limit is passed, when an https request
// is redirected to plain http, when accept_target says no, or when credentials would go to another
// origin under CrossOriginCredentials::Refuse; InvalidRequest for a Location that is not a URL.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> follow_redirects(HttpClient* client,
                                                                                HttpRequest request,
                                                                                RedirectPolicy policy = {});

}  // namespace quillpost_net::http
