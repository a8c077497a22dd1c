#pragma once
// One HTTP exchange of the Graph provider read through a body sink, so that a request that got no answer
// is told apart from an answer whose body broke off, and a body is refused as soon as it passes its limit.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_net/http/http_client.hpp"

namespace quillpost_graph::detail {

struct Exchange {
  /// Whether a response head arrived.
  bool head_seen = false;
  int status = 0;
  quillpost_net::http::HttpHeaders headers;
  /// A 2xx body up to the caller's limit; any other status's body up to the error body limit.
  std::string body;
  /// A 2xx body that announced or reached more than the limit.
  bool too_large = false;
  /// The client's failure: before the head, or while the body was read.
  std::optional<quillpost_net::http::HttpError> error;
};

boost::asio::awaitable<Exchange> exchange(quillpost_net::http::HttpClient* client,
                                          quillpost_net::http::HttpRequest request, std::uint64_t limit);

}  // namespace quillpost_graph::detail
