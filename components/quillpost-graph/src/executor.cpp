// The request paths of the Graph provider: authenticated reads with one retry after a refused token, and
// changes whose unknown outcome is reported as unconfirmed rather than as a retryable failure.

#include <boost/asio/use_awaitable.hpp>

#include "exchange.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_graph {

namespace http = quillpost_net::http;

namespace {

// Reads and changes both ask for immutable ids, because the move code compares a message's id
// before and after a move. Only reads ask for times in UTC as well.
constexpr std::string_view kPreferRead = R"(IdType="ImmutableId", outlook.timezone="UTC")";
constexpr std::string_view kPreferWrite = R"(IdType="ImmutableId")";
constexpr std::string_view kUnconfirmed =
    "Microsoft change could not be confirmed. Refresh before trying again";

// Whether every text of `value`, member names included, is UTF-8: only such a value has a JSON text.
bool texts_are_utf8(const nlohmann::json& value) {
  // An explicit stack replaces recursion, so deeply nested input cannot exhaust the call stack. It
  // holds pointers into `value`, which stay valid because nothing changes it during the walk.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* next = pending.back();
    pending.pop_back();
    if (next->is_string() && !quillpost_platform::unicode::is_utf8(next->get_ref<const std::string&>()))
      return false;
    if (next->is_array()) {
      for (const auto& element : *next) pending.push_back(&element);
    } else if (next->is_object()) {
      for (auto it = next->begin(); it != next->end(); ++it) {
        if (!quillpost_platform::unicode::is_utf8(it.key())) return false;
        pending.push_back(&it.value());
      }
    }
  }
  return true;
}

}  // namespace

namespace detail {

// Status and body limits are judged inside the sink callbacks, while the answer is still arriving.
// Both callbacks and this coroutine share one `Exchange` through a shared pointer, so it lives as
// long as any of them does. The result carries facts only; `get_bytes` and `send_change` each turn
// them into their own errors.
boost::asio::awaitable<Exchange> exchange(http::HttpClient* client, http::HttpRequest request,
                                          std::uint64_t limit) {
  auto state = std::make_shared<Exchange>();
  // The request's own body limit is lifted so that the sink's limits decide, which differ between
  // a success and an error answer.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  http::BodySink sink;
  sink.on_head = [state, limit](const http::HttpResponseHead& head) {
    state->head_seen = true;
    state->status = head.status;
    state->headers = head.headers;
    const bool success = head.status >= 200 && head.status <= 299;
    // An announced length above the limit is refused before any of the body is kept. An answer
    // without a length passes here and is caught by the running count in `on_data`.
    if (success && head.content_length && *head.content_length > limit) {
      state->too_large = true;
      return false;
    }
    return true;
  };
  sink.on_data = [state, limit](std::string_view chunk) {
    const bool success = state->status >= 200 && state->status <= 299;
    const std::uint64_t cap = success ? limit : kErrorBodyLimit;
    // A chunk that would pass the cap is dropped whole. With a limit of 100 and 90 bytes held, a
    // chunk of 20 makes 110 and is refused, leaving 90; a chunk of 10 makes exactly 100 and is
    // kept.
    if (state->body.size() + chunk.size() > cap) {
      if (success) state->too_large = true;
      return false;  // an error body is cut at its limit; what was read is kept
    }
    state->body.append(chunk);
    return true;
  };
  request.sink = std::move(sink);
  auto result = co_await client->send(std::move(request));
  // The error is stored beside whatever the callbacks recorded, so `head_seen` still separates a
  // failure before the head from one in the body.
  if (!result) state->error = result.error();
  co_return std::move(*state);
}

}  // namespace detail

qcp::ProviderFuture<std::string> GraphProvider::get_bytes(Url url, std::uint64_t limit) {
  auto self = shared_from_this();
  // At most two rounds run: only a 401 in the first one reaches `continue`, and every other path
  // returns. The token is asked for inside the loop so that the second round does not reuse the
  // refused one.
  for (int attempt = 1;; ++attempt) {
    QP_CO_LET(auto token, tokens_->access_token());
    http::HttpRequest request;
    request.method = "GET";
    request.url = url.href();
    request.headers.add("Authorization", "Bearer " + token, true);
    request.headers.add("Prefer", std::string(kPreferRead));
    auto answer = co_await detail::exchange(http_.get(), std::move(request), limit);
    if (!answer.head_seen) co_return std::unexpected(ProviderError::network("Microsoft request failed"));
    const int status = answer.status;
    if (status == 401) {
      // The refused token is dropped after the second 401 too, so a later call does not start with
      // it.
      co_await tokens_->invalidate_token(token);
      if (attempt == 1) continue;
      co_return std::unexpected(ProviderError::auth(qcp::AuthError::SignInRequired));
    }
    if (status >= 200 && status <= 299) {
      // The size is tested before the error, so an oversized body is reported as such even if the
      // client recorded a failure as well.
      if (answer.too_large) co_return std::unexpected(ProviderError::too_large(limit));
      if (answer.error) co_return std::unexpected(ProviderError::network("Microsoft response interrupted"));
      co_return std::move(answer.body);
    }
    if (status == 403) co_return std::unexpected(ProviderError::auth(qcp::AuthError::PermissionDenied));
    if (status == 404) co_return std::unexpected(ProviderError::not_found());
    if (status == 410) co_return std::unexpected(ProviderError::conflict());
    // 503 has to be tested before the general 5xx case below, or its retry-after header would be
    // ignored.
    if (status == 429 || status == 503)
      co_return std::unexpected(throttled_error(answer.headers.first("retry-after"), status, url));
    if (status >= 500)
      co_return std::unexpected(ProviderError::network("Microsoft is temporarily unavailable"));
    // What is left, such as a 400, is described from the error body. That body may be cut at its
    // limit or interrupted; the status alone has already decided the outcome.
    co_return std::unexpected(ProviderError::protocol(rejection_text(status, answer.body)));
  }
}

qcp::ProviderFuture<nlohmann::json> GraphProvider::get_json(Url url) {
  QP_CO_LET(auto body, get_bytes(std::move(url), kJsonLimit));
  auto value = parse_json(body);
  // An empty body is an error here even with a 2xx status, whereas `send_change` accepts one.
  if (body.empty() || !value) co_return std::unexpected(invalid_response_error());
  co_return std::move(*value);
}

// Sends the request once and never repeats it, not even after a 401, so one call cannot apply a
// change twice. The access check comes first, so a read-only provider fails before a token is
// requested.
qcp::ProviderFuture<nlohmann::json> GraphProvider::send_change(std::string method,
                                                               std::vector<std::string> segments,
                                                               std::optional<std::string> change_key,
                                                               std::optional<nlohmann::json> body) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  QP_CO_LET(auto token, tokens_->access_token());
  auto url = QP_CO_TRY(url_of(segments));
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = url.href();
  request.headers.add("Authorization", "Bearer " + token, true);
  request.headers.add("Prefer", std::string(kPreferWrite));
  if (change_key) {
    // The key is placed between quotes in a header, so a quote or line break in it would end the
    // value early. A key of abc becomes W/"abc".
    if (change_key->empty() || change_key->find_first_of("\"\r\n") != std::string::npos)
      co_return std::unexpected(invalid_response_error());
    request.headers.add("If-Match", "W/\"" + *change_key + "\"");
  }
  if (body) {
    // A body holding a text that is not UTF-8 has no JSON form: the request cannot be built.
    if (!texts_are_utf8(*body)) co_return std::unexpected(ProviderError::protocol(std::string(kUnconfirmed)));
    request.headers.add("Content-Type", "application/json");
    // By default `dump` throws on text that is not UTF-8, which the check above rules out.
    request.body = body->dump();
  }
  auto answer = co_await detail::exchange(http_.get(), std::move(request), kJsonLimit);
  if (!answer.head_seen) co_return std::unexpected(ProviderError::protocol(std::string(kUnconfirmed)));
  const int status = answer.status;
  if (status >= 200 && status <= 299) {
    if (answer.too_large || answer.error) co_return std::unexpected(invalid_response_error());
    // A change may succeed without content, as with a 204; the caller then gets a JSON null.
    if (answer.body.empty()) co_return nlohmann::json();
    auto value = parse_json(answer.body);
    if (!value) co_return std::unexpected(invalid_response_error());
    co_return std::move(*value);
  }
  if (status == 401) {
    co_await tokens_->invalidate_token(token);
    co_return std::unexpected(ProviderError::auth(qcp::AuthError::SignInRequired));
  }
  if (status == 403) co_return std::unexpected(ProviderError::auth(qcp::AuthError::PermissionDenied));
  if (status == 404) co_return std::unexpected(ProviderError::not_found());
  // 412 is the answer to an If-Match that no longer holds: the item changed since its key was
  // read.
  if (status == 409 || status == 412) co_return std::unexpected(ProviderError::conflict());
  // Unlike in `get_bytes`, 503 is not treated as throttling here; it falls through with the other
  // statuses to the unconfirmed error.
  if (status == 429)
    co_return std::unexpected(throttled_error(answer.headers.first("retry-after"), status, url, true));
  co_return std::unexpected(ProviderError::protocol("Microsoft change was not confirmed"));
}

}  // namespace quillpost_graph
