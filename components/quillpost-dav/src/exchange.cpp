#include "quillpost_dav/exchange.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "quillpost_net/url/checks.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_dav {

namespace http = quillpost_net::http;
namespace url = quillpost_net::url;
using quillpost_contracts::provider::AuthError;

namespace {

bool printable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// What arrives of one answer: its head, and the body of a success within the limit. The body of any other
// answer is not read (its status says all), so that a long error page or redirect page is judged by its
// status, not refused for its length.
struct Arrival {
  std::optional<http::HttpResponseHead> head;
  std::string body;
  bool too_large = false;
  bool body_left = false;  // the transfer was stopped after the head, on purpose
};

http::BodySink receive_into(const std::shared_ptr<Arrival>& arrival) {
  http::BodySink sink;
  sink.on_head = [arrival](const http::HttpResponseHead& head) {
    arrival->head = head;
    arrival->body_left =
        head.status < 200 || head.status > 299 || (head.content_length && *head.content_length > kBodyLimit);
    return !arrival->body_left;
  };
  sink.on_data = [arrival](std::string_view data) {
    if (data.size() > kBodyLimit - arrival->body.size()) {
      arrival->too_large = true;
      return false;
    }
    arrival->body.append(data);
    return true;
  };
  return sink;
}

// The answer of one hop: the response with the body received, or the head alone when the body was left
// unread on purpose. A success whose body broke off or ran past the limit keeps its head, and the failure
// waits for `read_response`.
DavResult<DavReply> answer_of(http::HttpResult sent, Arrival& arrival) {
  DavReply out;
  if (sent) {
    static_cast<http::HttpResponse&>(out) = std::move(*sent);
    out.body = std::move(arrival.body);
    return out;
  }
  if (!arrival.head) return std::unexpected(map_transport_error(sent.error()));
  static_cast<http::HttpResponseHead&>(out) = std::move(*arrival.head);
  if (arrival.too_large) {
    out.body_failure = ProviderError::too_large(kBodyLimit);
  } else if (sent.error().kind != http::HttpErrorKind::Cancelled || !arrival.body_left) {
    out.body_failure = map_transport_error(sent.error());
  }
  return out;
}

}  // namespace

ProviderError map_transport_error(const http::HttpError& error) {
  if (error.kind == http::HttpErrorKind::Timeout) return ProviderError::network("CalDAV request timed out");
  return ProviderError::network("CalDAV connection failed");
}

DavResult<url::Url> resolve_server_href(const url::Url& base, std::string_view href) {
  auto resolved = url::resolve_dav_href(base, href);
  if (!resolved) return std::unexpected(ProviderError::protocol(resolved.error().message));
  return std::move(*resolved);
}

bool is_collection_path(const url::Url& u) { return !u.path.empty() && u.path.back() == '/'; }

boost::asio::awaitable<DavResult<DavReply>> send_request(std::shared_ptr<const CalDavSession> session,
                                                         std::string method, url::Url target, Headers headers,
                                                         std::optional<std::string> body) {
  std::string credentials = session->username;
  credentials += ':';
  credentials += session->password;
  for (int hop = 0;; ++hop) {
    if (!url::same_origin(target, session->base_url)) {
      co_return std::unexpected(ProviderError::protocol("CalDAV request left configured origin"));
    }
    http::HttpRequest request;
    request.method = method;
    request.url = target.href();
    request.headers.add("Authorization", "Basic " + quillpost_platform::base64_encode(credentials), true);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    if (body) request.body = *body;
    auto arrival = std::make_shared<Arrival>();
    request.sink = receive_into(arrival);
    request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    auto answered = co_await session->http->send(std::move(request));
    auto sent = QP_CO_TRY(answer_of(std::move(answered), *arrival));
    if (sent.status < 300 || sent.status > 399) co_return std::move(sent);
    if (hop == kRedirectLimit)
      co_return std::unexpected(ProviderError::protocol("Too many CalDAV redirects"));
    auto location = sent.headers.first("Location");
    if (!location || !printable_header_value(*location)) {
      co_return std::unexpected(ProviderError::protocol("CalDAV redirect lacks location"));
    }
    auto next = url::resolve(target, *location);
    if (!next) co_return std::unexpected(ProviderError::protocol("Invalid CalDAV redirect"));
    auto accepted = QP_CO_TRY(resolve_server_href(session->base_url, next->href()));
    target = std::move(accepted);
  }
}

std::optional<ProviderError> status_error(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401:
      return ProviderError::auth(AuthError::SignInRequired);
    case 403:
      return ProviderError::auth(AuthError::PermissionDenied);
    case 404:
      return ProviderError::not_found();
    case 412:
      return ProviderError::conflict();
    default:
      return ProviderError::protocol("CalDAV server rejected the request");
  }
}

DavResult<std::string> read_response(DavReply response) {
  if (auto error = status_error(response.status)) return std::unexpected(std::move(*error));
  if (response.content_length && *response.content_length > kBodyLimit) {
    return std::unexpected(ProviderError::too_large(kBodyLimit));
  }
  if (response.body_failure) return std::unexpected(std::move(*response.body_failure));
  if (response.body.size() > kBodyLimit) return std::unexpected(ProviderError::too_large(kBodyLimit));
  return std::move(response.body);
}

}  // namespace quillpost_dav
