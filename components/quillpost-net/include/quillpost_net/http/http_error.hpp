#pragma once
// The one error value of the HTTP client. HTTP statuses are not errors here: a 404 or a 503 is a
// response, and the caller (a provider) decides what it means. Providers map the kind to their own
// error classes; `detail` is for diagnostics only and never carries a credential.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillpost_net::http {

enum class HttpErrorKind : std::uint8_t {
  Connect,          // name resolution failed, connection refused or unreachable
  Timeout,          // the connect timeout or the whole-request deadline passed
  Tls,              // handshake failure, untrusted or expired certificate, wrong host name
  Network,          // the connection broke during the exchange
  Protocol,         // the answer was not acceptable HTTP
  TooLarge,         // the body (announced or actually received) passed the request's cap
  Cancelled,        // the caller cancelled the request, or its body sink asked to stop
  RedirectRefused,  // a redirect was not followed (credentials to another origin, downgrade, too many)
  InvalidRequest,   // the request could not be built (bad URL, header holding a control byte)
};

std::string_view to_string(HttpErrorKind kind) noexcept;

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Network;
  // Timeout only: the connection was not yet established when the time ran out.
  bool during_connect = false;
  std::string detail;
  // libcurl's code of a failed transfer (a CURLcode); 0 for a failure found by the client itself.
  int transport_code = 0;

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

}  // namespace quillpost_net::http
