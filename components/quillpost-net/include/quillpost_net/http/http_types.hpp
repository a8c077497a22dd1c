#pragma once
// Requests, responses and header lists of the HTTP client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_net::http {

struct HttpHeader {
  std::string name;
  std::string value;
  // Never logged; dropped when a redirect leaves the origin (see follow_redirects).
  bool sensitive = false;
};

// Header lines in arrival order; names compare without regard to ASCII case. Repeated headers stay
// separate lines (Set-Cookie, RateLimit-Policy, WWW-Authenticate). In a response, the trailer fields of
// a chunked body follow the header lines once the body is complete.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> lines) : lines_(lines) {}

  void add(std::string name, std::string value, bool sensitive = false);
  // Replaces every line of that name with one line.
  void set(std::string name, std::string value, bool sensitive = false);
  void remove(std::string_view name);
  bool contains(std::string_view name) const;
  // The first line's value, or none.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<HttpHeader>& lines() const noexcept { return lines_; }
  std::vector<HttpHeader>& lines() noexcept { return lines_; }
  bool empty() const noexcept { return lines_.empty(); }
  std::size_t size() const noexcept { return lines_.size(); }

 private:
  std::vector<HttpHeader> lines_;
};

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

// The status line and headers of a response, known before its body.
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  // The URL that was requested (redirects are never followed by the client).
  std::string url;
  // Content-Length, when the server announced one.
  std::optional<std::uint64_t> content_length;
};

struct HttpResponse : HttpResponseHead {
  // The body, unless the request gave a body sink (then empty).
  std::string body;
  // The resolved Location of a 3xx answer, when there is one.
  std::optional<std::string> redirect_url;
};

// Receives a body as it arrives, for event streams and large downloads. The callbacks run on the
// client's own strand, one at a time; they must not block. A callback that returns false stops the
// transfer, which then ends with HttpErrorKind::Cancelled.
struct BodySink {
  // Once, when the status line and headers are complete (not for 1xx interim answers).
  std::function<bool(const HttpResponseHead&)> on_head;
  // Each piece of body bytes, in order.
  std::function<bool(std::string_view)> on_data;
  // After each piece: bytes received so far, and the announced total when known.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
};

// HTTP authentication that libcurl runs itself, answering the server's 401 challenge: a first request
// without credentials learns the schemes the server offers, and the strongest of those allowed here
// follows (NTLM over the same connection, which it then authenticates). The request's body goes out again
// within that exchange, also for a request that is not repeatable: a 401 means the server did not act.
struct HttpAuth {
  std::string username;
  std::string password;
  bool basic = true;
  bool ntlm = true;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overrides of the client's defaults for this one request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint64_t> max_body_bytes;
  // When set, the body goes to the sink instead of HttpResponse::body.
  std::optional<BodySink> sink;
  // Whether the client may send the request again by itself when a kept-alive connection turns out to be
  // dead before the first byte of the answer (the request went out and may have been carried out). Unset:
  // only GET, HEAD, OPTIONS, PROPFIND and REPORT may. A request that is not repeatable goes out at most
  // once: its answer lost with the connection is an error, and whether the server acted on it is unknown.
  std::optional<bool> repeatable;
  // Credentials for the server's authentication challenge; none: the request carries only its headers.
  std::optional<HttpAuth> auth;
};

// Whether a request of this method may be sent again when its answer was lost, unless the request says.
bool repeatable_by_default(std::string_view method) noexcept;

}  // namespace quillpost_net::http
