/*
 * Sends requests to four Google services over HTTPS and turns each answer into JSON or a typed
 * provider error. A request has its address built from checked path segments, waits for its turn
 * if it is for Gmail, gets a bearer token, and is sent with a body sink that enforces size limits
 * while data arrives. Pacing and throttling share one point in time, not_before, which is read and
 * moved under the transport's gate. Paged listings repeat such requests until the answer has no
 * further page token.
 */
#include "quillpost_gmail/transport.hpp"

#include <charconv>
#include <limits>
#include <set>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_net/url/builder.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_gmail {

ProviderError protocol_error(std::string text) { return ProviderError::protocol(std::move(text)); }

}  // namespace quillpost_gmail

namespace quillpost_gmail::transport {

namespace {

using quillpost_contracts::provider::AuthError;
namespace http = quillpost_net::http;

// Measured on the segment as the caller passes it, before it is encoded into the address.
constexpr std::size_t kMaxSegmentBytes = 4096;

// Fixed part of the path after the service root. Gmail's includes the user, so Gmail request paths
// begin with the resource, such as "messages" or "labels", which is the form request_cost matches.
std::string_view base_path(GoogleApi api) {
  switch (api) {
    case GoogleApi::Gmail:
      return "/gmail/v1/users/me/";
    case GoogleApi::Calendar:
      return "/calendar/v3/";
    case GoogleApi::People:
      return "/v1/";
    case GoogleApi::Tasks:
      return "/tasks/v1/";
  }
  return "/";
}

const std::string& root_of(const GoogleEndpoints& endpoints, GoogleApi api) {
  switch (api) {
    case GoogleApi::Gmail:
      return endpoints.gmail;
    case GoogleApi::Calendar:
      return endpoints.calendar;
    case GoogleApi::People:
      return endpoints.people;
    case GoogleApi::Tasks:
      return endpoints.tasks;
  }
  return endpoints.gmail;
}

std::uint64_t body_limit(GoogleApi api) {
  return api == GoogleApi::Gmail ? kGmailBodyLimit : kOtherBodyLimit;
}

// Matches a whole path; "*" stands for exactly one segment of any content. {"messages", "*",
// "trash"} matches messages/18c/trash but not messages/trash, since the lengths must agree.
bool is(const std::vector<std::string>& path, std::initializer_list<std::string_view> expected) {
  if (path.size() != expected.size()) return false;
  std::size_t i = 0;
  for (auto part : expected) {
    if (part != "*" && path[i] != part) return false;
    ++i;
  }
  return true;
}

// What the body sink saw of one answer.
struct Received {
  // Kept apart from the client's response because a send can fail after the head has arrived; the
  // status is then still known and decides the error.
  std::optional<http::HttpResponseHead> head;
  std::string body;
  // A successful answer announced or sent more than the service's limit.
  bool too_large = false;
};

bool successful(int status) { return status >= 200 && status <= 299; }

// An empty body, as a successful delete returns, becomes JSON null and is no error. A caller that
// needs a member must check for it, as page.is_object() does in fetch_pages.
Result<Json> parse_body(std::string_view body) {
  if (body.empty()) return Json(nullptr);
  Json value = quillpost_contracts::json::parse_limited_or_discarded(body);
  if (value.is_discarded()) return std::unexpected(protocol_error("Invalid Google JSON response"));
  return value;
}

// A 403 answer: quota exhaustion is throttling, a disabled service is a protocol fault, the rest is a
// refusal.
enum class Forbidden { RateLimited, NotEnabled, Denied };

// Each doubt about the body, from its length to its shape, ends in Denied, so a refusal is treated
// as throttling or a disabled service only on explicit evidence.
Forbidden classify_forbidden(std::string_view body) {
  if (body.size() > kForbiddenBodyLimit) return Forbidden::Denied;
  Json document = quillpost_contracts::json::parse_limited_or_discarded(body);
  if (document.is_discarded() || !document.is_object()) return Forbidden::Denied;
  auto error = document.find("error");
  if (error == document.end() || !error->is_object()) return Forbidden::Denied;
  std::vector<Json> items;
  if (auto errors = error->find("errors"); errors != error->end() && errors->is_array())
    items.assign(errors->begin(), errors->end());
  // True when any entry of the errors array carries one of the reasons. Malformed entries are
  // skipped, so they do not hide a usable one after them.
  const auto has_reason = [&](std::initializer_list<std::string_view> reasons) {
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      auto reason = item.find("reason");
      if (reason == item.end() || !reason->is_string()) continue;
      for (auto r : reasons)
        if (reason->get_ref<const std::string&>() == r) return true;
    }
    return false;
  };
  if (has_reason({"quotaExceeded", "userRateLimitExceeded", "rateLimitExceeded"}))
    return Forbidden::RateLimited;
  // Quota exhaustion can also be told by the status text alone, with no errors array present. Both
  // quota tests come before the one for a disabled service and win if an answer names both.
  if (auto status = error->find("status"); status != error->end() && status->is_string() &&
                                           status->get_ref<const std::string&>() == "RESOURCE_EXHAUSTED")
    return Forbidden::RateLimited;
  if (has_reason({"accessNotConfigured"})) return Forbidden::NotEnabled;
  return Forbidden::Denied;
}

// Waits until the next Gmail request may go out, then books time for this one. The gate stays
// locked during the sleep, so waiting requests leave one after another. The cost delays the
// successor: after a request of cost 20, the next waits 20 times pace_per_unit from the moment
// this one was let through.
boost::asio::awaitable<void> pace(GoogleTransport* transport, std::uint32_t cost) {
  auto guard = co_await transport->gate().lock();
  if (!guard) co_return;
  auto& clock = transport->clock();
  if (clock.steady_now() < transport->not_before()) co_await clock.sleep_until(transport->not_before());
  transport->not_before() = clock.steady_now() + transport->options().pace_per_unit * cost;
}

}  // namespace

Result<std::shared_ptr<GoogleTransport>> GoogleTransport::create(
    boost::asio::any_io_executor executor,
    std::shared_ptr<quillpost_contracts::provider::GoogleAccessTokenSource> tokens,
    TransportOptions options) {
  auto http_options = options.http;
  // These three settings replace whatever the caller put into the HTTP options; the rest of them
  // is kept.
  http_options.connect_timeout = std::chrono::seconds(10);
  http_options.request_timeout = std::chrono::seconds(60);
  http_options.no_proxy = true;
  auto client = http::HttpClient::create(std::move(executor), std::move(http_options));
  if (!client || !tokens) return std::unexpected(protocol_error("Could not initialize Google HTTPS"));
  // The system clock is a shared instance that this pointer must not destroy, hence the deleter
  // that does nothing.
  if (!options.clock) {
    options.clock = std::shared_ptr<quillpost_platform::Clock>(&quillpost_platform::SystemClock::instance(),
                                                               [](quillpost_platform::Clock*) {});
  }
  std::shared_ptr<GoogleTransport> transport(new GoogleTransport());
  transport->options_ = std::move(options);
  transport->client_ = std::move(*client);
  transport->tokens_ = std::move(tokens);
  // Starting at the current time lets the first request pass without waiting. The options must be
  // in place by now, as the clock is read from them.
  transport->not_before_ = transport->options_.clock->steady_now();
  return transport;
}

// Cost units that pace turns into waiting time for Gmail. The order of the tests matters: GET
// messages matches the exact path and costs 5, while a longer path below messages falls to the
// next test and costs 20. A call that no test knows costs 100, the highest value, so an unlisted
// operation is paced slowly rather than too fast.
std::uint32_t request_cost(std::string_view method, const std::vector<std::string>& path) {
  // An empty path must be caught before front() is called on it.
  if (path.empty()) return 100;
  const std::string& first = path.front();
  if (method == "GET") {
    if (first == "labels" && path.size() <= 2) return 1;
    if (is(path, {"profile"})) return 1;
    if (is(path, {"history"})) return 2;
    if (is(path, {"messages"}) || is(path, {"drafts"})) return 5;
    if (first == "messages") return 20;
    if (is(path, {"drafts", "*"})) return 20;
  }
  if (method == "POST") {
    if (is(path, {"messages", "send"}) || is(path, {"drafts", "send"})) return 100;
    if (is(path, {"messages", "batchModify"}) || is(path, {"messages", "batchDelete"})) return 50;
    if (is(path, {"messages", "import"}) || is(path, {"messages", "insert"})) return 25;
    if (is(path, {"messages", "*", "trash"})) return 20;
    if (is(path, {"messages", "*", "untrash"}) || is(path, {"messages", "*", "modify"})) return 5;
    if (is(path, {"drafts"})) return 10;
  }
  if (method == "PUT" && is(path, {"drafts", "*"})) return 15;
  if (method == kHttpDelete) {
    if (is(path, {"messages", "*"})) return 10;
    if (is(path, {"drafts", "*"})) return 5;
  }
  // Reached by label calls not priced above, such as creating or changing one.
  if (first == "labels") return 5;
  return 100;
}

// The whole path is checked before the first segment is appended. Segments are handed over one by
// one as raw text and encoded on the way, so callers must not encode ids themselves.
Result<std::string> api_url(const GoogleEndpoints& endpoints, GoogleApi api,
                            const std::vector<std::string>& path, const QueryPairs& query) {
  auto url = quillpost_net::url::parse(root_of(endpoints, api) + std::string(base_path(api)));
  if (!url || url->opaque_path || !url->host) return std::unexpected(protocol_error("Invalid API address"));
  for (const auto& segment : path) {
    // Dot segments are refused because a URL reads them as "here" and "one level up", which would
    // address another resource than the one meant. An empty segment, such as a missing id, would
    // likewise turn an item's address into that of something else.
    if (segment.empty() || segment.size() > kMaxSegmentBytes || segment == "." || segment == "..")
      return std::unexpected(protocol_error("Invalid Google resource identifier"));
  }
  for (const auto& segment : path) quillpost_net::url::append_path_segment(*url, segment);
  std::string out = url->href();
  if (!query.empty()) out += "?" + quillpost_net::form::encode(query);
  return out;
}

// Reads Retry-After as a plain number of seconds and keeps it within 1 to 3600: "120" gives 120,
// "0" gives 1 and "7200" gives 3600. A missing header, the date form or a number too large for 64
// bits gives the default of 30.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
  constexpr std::uint64_t kDefault = 30;
  if (!header) return kDefault;
  std::string_view text = *header;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 32 && byte <= 126))) return kDefault;
  }
  // from_chars does not accept a plus sign, so one is removed first: "+5" gives 5, while "++5"
  // still fails and gives 30.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text; "10 s" stops early and gives the default.
  if (error != std::errc() || end != text.data() + text.size()) return kDefault;
  if (value == 0) return 1;
  return std::min<std::uint64_t>(value, 3600);
}

ProviderError throttled(std::uint64_t seconds) {
  quillpost_contracts::provider::Throttle throttle;
  throttle.retry_after = quillpost_contracts::Duration{.seconds = seconds};
  return ProviderError::throttled(throttle);
}

// Holds back later requests that go through pace, which shares this gate and time.
boost::asio::awaitable<void> defer_requests_until(GoogleTransport* transport,
                                                  std::chrono::steady_clock::duration delay) {
  auto guard = co_await transport->gate().lock();
  if (!guard) co_return;
  auto until = transport->clock().steady_now() + delay;
  // The time is only moved forward. If requests are already held for 40 seconds, a delay of 30
  // leaves the 40 in place.
  if (until > transport->not_before()) transport->not_before() = until;
}

Future<void> require_full_access(GoogleTransport* transport) {
  co_return co_await transport->tokens().ensure_deletion_permission();
}

// Outcomes, in the order they are checked:
//   bad address or segment                  Protocol "Invalid API address" / "Invalid Google resource
//   identifier" body not writable                       Protocol "Invalid Google request" token source fails
//   its error no answer                               Network "Google request could not be completed" 401
//   token invalidated; GET tried once more, else Auth(AccessTokenExpired) 429, 5xx Throttled (Retry-After);
//   Gmail also defers its next request 403                                     Throttled 60 s (quota),
//   Protocol (service off), Auth(PermissionDenied) 404, 410 / 409, 412                     NotFound /
//   Conflict other non-2xx                           Protocol "Google rejected this operation" body over the
//   limit / unreadable        TooLarge(limit) / Network "Incomplete Google response" body not one JSON value
//   Protocol "Invalid Google JSON response"
Future<Json> execute_request(GoogleTransport* transport, GoogleRequest request) {
  // Address and body are prepared once, ahead of the loop, so a bad identifier or an unwritable
  // body is reported before a token is fetched or anything is sent.
  auto url = QP_CO_TRY(api_url(transport->options().endpoints, request.api, request.path, request.query));
  std::string body;
  if (request.body) {
    try {
      body.reserve(128);
      body = request.body->dump();
    } catch (const nlohmann::json::exception&) {
      co_return std::unexpected(protocol_error("Invalid Google request"));
    }
  }
  const bool gmail = request.api == GoogleApi::Gmail;
  const std::uint64_t limit = body_limit(request.api);
  // The second turn exists for a GET answered with 401; other outcomes return in the first. Pacing
  // and the token lookup are inside the loop, so the repeat pays its cost again and asks for a
  // token after the old one was invalidated.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (gmail) co_await pace(transport, request_cost(request.method, request.path));
    QP_CO_LET(auto token, transport->tokens().access_token());

    http::HttpRequest out;
    out.method = request.method;
    out.url = url;
    out.headers.add("Authorization", "Bearer " + token, true);
    if (request.body) {
      out.headers.add("Content-Type", "application/json");
      out.body = body;
    }
    if (request.if_match) out.headers.add("If-Match", *request.if_match);
    // The limits are the sink's: an answer other than a success is mapped by its status whatever length
    // it announces.
    out.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    // Shared between this coroutine and the two sink callbacks, since the sink is moved away with
    // the request and the result is read after the send.
    auto received = std::make_shared<Received>();
    http::BodySink sink;
    sink.on_head = [received, limit](const http::HttpResponseHead& head) {
      received->head = head;
      // An announced length above the limit stops the answer before its body is read. Without an
      // announced length, on_data finds the excess by counting.
      if (successful(head.status) && head.content_length && *head.content_length > limit) {
        received->too_large = true;
        return false;
      }
      return true;
    };
    // Only a successful answer's body (within the service's limit) and a refusal's (within 16 KiB) are
    // read; every other answer is mapped by its status alone.
    sink.on_data = [received, &transport, limit](std::string_view piece) {
      const int status = received->head ? received->head->status : 0;
      // Bytes are counted for successful answers alone; refusal bodies do not enter the
      // transport's total.
      if (successful(status))
        transport->add_received(piece.size());
      else if (status != 403)
        return false;
      // Appended before the size is tested, so a refusal that runs over ends up longer than
      // kForbiddenBodyLimit, which is how the 403 branch recognizes it later. A body of exactly
      // the limit is still accepted.
      received->body.append(piece);
      if (status == 403) return received->body.size() <= kForbiddenBodyLimit;
      received->too_large = received->body.size() > limit;
      return !received->too_large;
    };
    out.sink = std::move(sink);
    auto response = co_await transport->client().send(std::move(out));
    // Without a head there is no status to go by. If the send failed later than that, the code
    // goes on with the saved head.
    if (!response && !received->head)
      co_return std::unexpected(ProviderError::network("Google request could not be completed"));
    const http::HttpResponseHead& head =
        response ? static_cast<const http::HttpResponseHead&>(*response) : *received->head;
    const int status = head.status;
    if (status == 401) {
      // The token that was refused is named, so the source can tell which one to discard. Methods
      // other than GET are not repeated here; their caller gets the expired-token error.
      co_await transport->tokens().invalidate_token(token);
      if (attempt == 0 && request.method == "GET") continue;
      co_return std::unexpected(ProviderError::auth(AuthError::AccessTokenExpired));
    }
    if (status == 429 || (status >= 500 && status <= 599)) {
      const auto seconds = retry_after_seconds(head.headers.first("Retry-After"));
      // The delay is applied to the shared pacing for Gmail, the one service that is paced. For
      // the others it is just reported in the error, and the caller must wait.
      if (gmail) co_await defer_requests_until(transport, std::chrono::seconds(seconds));
      co_return std::unexpected(throttled(seconds));
    }
    // Noted here but judged after the status: a 404 whose body broke off is still NotFound, not a
    // network error.
    const bool body_failed = !response;
    const bool body_too_large = received->too_large;
    if (status == 403) {
      // Tested before body_failed, because the sink stops such a body itself and a failed send
      // would otherwise be reported as a network fault. The size test for successful answers
      // precedes its network test for the same reason.
      if (received->body.size() > kForbiddenBodyLimit)
        co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
      if (body_failed) co_return std::unexpected(ProviderError::network("Incomplete Google response"));
      switch (classify_forbidden(received->body)) {
        case Forbidden::RateLimited:
          if (gmail) co_await defer_requests_until(transport, std::chrono::seconds(60));
          co_return std::unexpected(throttled(60));
        case Forbidden::NotEnabled:
          co_return std::unexpected(
              protocol_error("This Google service is not enabled for this Quillpost build"));
        case Forbidden::Denied:
          co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
      }
    }
    if (status == 404 || status == 410) co_return std::unexpected(ProviderError::not_found());
    if (status == 409 || status == 412) co_return std::unexpected(ProviderError::conflict());
    if (!successful(status)) co_return std::unexpected(protocol_error("Google rejected this operation"));
    if (body_too_large) co_return std::unexpected(ProviderError::too_large(limit));
    if (body_failed) co_return std::unexpected(ProviderError::network("Incomplete Google response"));
    co_return parse_body(received->body);
  }
  co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
}

Future<Json> get_json(GoogleTransport* transport, GoogleApi api, std::vector<std::string> path,
                      QueryPairs query) {
  GoogleRequest request;
  request.api = api;
  request.method = "GET";
  request.path = std::move(path);
  request.query = std::move(query);
  co_return co_await execute_request(transport, std::move(request));
}

Future<Json> send_request(GoogleTransport* transport, GoogleRequest request) {
  co_return co_await execute_request(transport, std::move(request));
}

// Collects the items of all pages or fails as a whole. Pages already read are not returned on an
// error, so a caller such as sync_tasks cannot mistake a partial listing for a complete one and
// report the rest as removed.
Future<Pages> fetch_pages(GoogleTransport* transport, PageRequest request) {
  QueryPairs query = request.query;
  Pages pages;
  std::set<std::string> tokens;
  for (;;) {
    QP_CO_LET(auto page, get_json(transport, request.api, request.path, query));
    // The first page that has the context member fixes its value, and a later page with a
    // different one ends the listing, since the pages would not belong together. A page without
    // the member is accepted.
    if (request.context_key && page.is_object()) {
      if (auto context = page.find(*request.context_key); context != page.end()) {
        if (!pages.context) {
          pages.context = *context;
        } else if (*pages.context != *context) {
          co_return std::unexpected(protocol_error("Google pagination context changed"));
        }
      }
    }
    if (page.is_object()) {
      // A page without an items array adds nothing and is no error; its page token is still
      // followed.
      if (auto items = page.find(request.items_key); items != page.end() && items->is_array()) {
        for (auto& item : *items) pages.items.push_back(std::move(item));
      }
    }
    // Tested after each page, so exactly kMaxCollectedItems passes and one more fails the listing
    // instead of cutting it short.
    if (pages.items.size() > kMaxCollectedItems)
      co_return std::unexpected(protocol_error("Google collection exceeds the safe synchronization limit"));
    std::string next;
    if (page.is_object()) {
      if (auto token = page.find("nextPageToken"); token != page.end() && token->is_string())
        next = token->get<std::string>();
    }
    if (next.empty()) break;
    // A token seen before would lead round in a circle, and the cap ends a listing whose tokens
    // keep changing without end.
    if (tokens.size() >= kMaxPageTokens || tokens.contains(next))
      co_return std::unexpected(protocol_error("Google pagination did not complete"));
    tokens.insert(next);
    // The previous token is removed so that the query holds a single pageToken: the third page is
    // asked for with the second page's token and not with both. Other parameters stay the same
    // from page to page.
    std::erase_if(query, [](const auto& pair) { return pair.first == "pageToken"; });
    query.emplace_back("pageToken", std::move(next));
  }
  if (!request.context_key) pages.context.reset();
  co_return std::move(pages);
}

Future<std::vector<Json>> list_all_pages(GoogleTransport* transport, PageRequest request) {
  // With the key cleared, fetch_pages does not compare any context between pages, as this result
  // has no place for one.
  request.context_key.reset();
  QP_CO_LET(auto pages, fetch_pages(transport, std::move(request)));
  co_return std::move(pages.items);
}

}  // namespace quillpost_gmail::transport
