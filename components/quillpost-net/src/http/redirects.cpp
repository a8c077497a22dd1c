#include "quillpost_net/http/redirects.hpp"
#include "quillpost_platform/result.hpp"

#include <memory>

#include "quillpost_net/url/url.hpp"

namespace quillpost_net::http {

namespace {

HttpError invalid(std::string detail) {
  return HttpError{
      .kind = HttpErrorKind::InvalidRequest, .during_connect = false, .detail = std::move(detail)};
}

HttpError refused(std::string detail) {
  return HttpError{
      .kind = HttpErrorKind::RedirectRefused, .during_connect = false, .detail = std::move(detail)};
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool carries_credentials(const HttpRequest& r) {
  for (const auto& h : r.headers.lines()) {
    if (is_credential_header(h)) return true;
  }
  return false;
}

}  // namespace

std::expected<Origin, HttpError> origin_of(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return std::unexpected(invalid("not an absolute URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(invalid("not an http(s) URL"));
  auto origin = url::origin_of(*parsed);
  if (!origin || origin->host.empty()) return std::unexpected(invalid("URL without a host"));
  return *origin;
}

std::expected<std::string, HttpError> resolve_location(std::string_view base, std::string_view location) {
  for (unsigned char c : location) {
    if ((c < 0x20 && c != '\t') || c >= 0x7F)
      return std::unexpected(invalid("Location holds a byte outside visible ASCII"));
  }
  auto parsed_base = url::parse(base);
  if (!parsed_base) return std::unexpected(invalid("invalid base URL"));
  auto target = url::resolve(*parsed_base, location);
  if (!target) return std::unexpected(invalid("invalid Location"));
  return target->href();
}

bool is_credential_header(const HttpHeader& header) noexcept {
  return header.sensitive || header_name_equals(header.name, "Authorization") ||
         header_name_equals(header.name, "Proxy-Authorization") || header_name_equals(header.name, "Cookie");
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> follow_redirects(HttpClient* client,
                                                                                HttpRequest request,
                                                                                RedirectPolicy policy) {
  auto first_origin = QP_CO_TRY(origin_of(request.url));
  Origin origin = std::move(first_origin);
  // The sink is handed on to each hop; a redirect answer's own body is small and goes nowhere.
  for (int hop = 0;; ++hop) {
    QP_CO_LET(auto r, client->send(request));
    if (!is_redirect_status(r.status)) co_return r;
    auto location = r.headers.first("Location");
    if (!location) co_return r;
    if (hop >= policy.max_redirects) co_return std::unexpected(refused("too many redirects"));

    auto target = QP_CO_TRY(resolve_location(request.url, *location));
    auto next_origin = origin_of(target);
    if (!next_origin) co_return std::unexpected(refused("redirect to something other than an http(s) URL"));
    if (origin.scheme == "https" && next_origin->scheme != "https") {
      co_return std::unexpected(refused("redirect from https to plain http"));
    }
    if (policy.accept_target && !policy.accept_target(target)) {
      co_return std::unexpected(refused("redirect target not accepted"));
    }
    if (*next_origin != origin && carries_credentials(request)) {
      if (policy.cross_origin == CrossOriginCredentials::Refuse) {
        co_return std::unexpected(refused("credentials would follow a redirect to another origin"));
      }
      std::erase_if(request.headers.lines(), [](const HttpHeader& h) { return is_credential_header(h); });
    }

    const bool to_get = r.status == 303 || ((r.status == 301 || r.status == 302) && request.method == "POST");
    if (to_get && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      request.headers.remove("Content-Type");
      request.headers.remove("Content-Length");
    }
    request.url = std::move(target);
    origin = std::move(*next_origin);
  }
}

}  // namespace quillpost_net::http
