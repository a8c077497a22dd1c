#pragma once
// The one way the Gmail provider talks to Google's REST services: a paced request executor with token
// handling and a fixed mapping of every HTTP outcome to a provider error, and the paged listing built on it.
//
//   auto transport = GoogleTransport::create(executor, tokens, {}).value();
//   auto profile = co_await get_json(*transport, GoogleApi::Gmail, {"profile"}, {});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_gmail {

using Json = nlohmann::json;
using quillpost_contracts::provider::ProviderError;
template <class T>
using Result = std::expected<T, ProviderError>;
template <class T>
using Future = quillpost_contracts::provider::ProviderFuture<T>;

// The Protocol error carrying `text`.
ProviderError protocol_error(std::string text);

}  // namespace quillpost_gmail

namespace quillpost_gmail::transport {

// The four Google services one account uses.
enum class GoogleApi : std::uint8_t { Gmail, Calendar, People, Tasks };

// The HTTP method that removes a resource (named once: the word is also an SQL keyword).
inline constexpr std::string_view kHttpDelete = "DELETE";

inline constexpr std::uint64_t kGmailBodyLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kOtherBodyLimit = 8ull * 1024 * 1024;
inline constexpr std::size_t kForbiddenBodyLimit = 16 * 1024;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A path or label list built without a braced list, which must not be a temporary across a co_await (g++ 12
// cannot place its array in the coroutine frame).
template <class... T>
std::vector<std::string> list_of(T&&... items) {
  std::vector<std::string> out;
  out.reserve(sizeof...(items));
  (out.emplace_back(std::forward<T>(items)), ...);
  return out;
}

struct GoogleRequest {
  GoogleApi api = GoogleApi::Gmail;
  std::string method = "GET";
  // Below the service's base path, one entry per segment, not encoded.
  std::vector<std::string> path;
  QueryPairs query;
  std::optional<Json> body;
  std::optional<std::string> if_match;
};

// The service roots (scheme and host; the base paths are fixed). Settings: tests point them at fakes.
struct GoogleEndpoints {
  std::string gmail = "https://gmail.googleapis.com";
  std::string calendar = "https://www.googleapis.com";
  std::string people = "https://people.googleapis.com";
  std::string tasks = "https://tasks.googleapis.com";
};

struct TransportOptions {
  GoogleEndpoints endpoints;
  // Gate time per quota unit of a Gmail request: 25 ms keeps an account at 40 units a second on average.
  std::chrono::milliseconds pace_per_unit{25};
  // Pacing waits and "now"; the system clock when absent.
  std::shared_ptr<quillpost_platform::Clock> clock;
  // Extra client settings (trust anchors, connect overrides for tests). Time-outs, redirects and proxies
  // are always the transport's own.
  quillpost_net::http::HttpClientOptions http;
};

class GoogleTransport {
 public:
  // Errors: Protocol "Could not initialize Google HTTPS".
  static Result<std::shared_ptr<GoogleTransport>> create(
      boost::asio::any_io_executor executor,
      std::shared_ptr<quillpost_contracts::provider::GoogleAccessTokenSource> tokens,
      TransportOptions options);

  const TransportOptions& options() const { return options_; }
  quillpost_platform::Clock& clock() const { return *options_.clock; }
  quillpost_net::http::HttpClient& client() const { return *client_; }
  quillpost_contracts::provider::GoogleAccessTokenSource& tokens() const { return *tokens_; }
  // Body bytes of successful answers received so far, of every service.
  std::uint64_t received_bytes() const { return received_bytes_.load(std::memory_order_relaxed); }
  void add_received(std::uint64_t bytes) { received_bytes_.fetch_add(bytes, std::memory_order_relaxed); }

  // The gate and the earliest start of the next Gmail request.
  quillpost_platform::AsyncMutex& gate() { return gate_; }
  quillpost_platform::Clock::SteadyTime& not_before() { return not_before_; }

 private:
  GoogleTransport() = default;
  TransportOptions options_;
  std::shared_ptr<quillpost_net::http::HttpClient> client_;
  std::shared_ptr<quillpost_contracts::provider::GoogleAccessTokenSource> tokens_;
  std::atomic<std::uint64_t> received_bytes_{0};
  quillpost_platform::AsyncMutex gate_;
  quillpost_platform::Clock::SteadyTime not_before_{};
};

// The quota cost of a Gmail request (method upper case, path below the Gmail base path).
std::uint32_t request_cost(std::string_view method, const std::vector<std::string>& path);

// The request address. Errors: Protocol "Invalid API address", "Invalid Google resource identifier" (an
// empty segment, one over 4096 bytes, "." or "..").
Result<std::string> api_url(const GoogleEndpoints& endpoints, GoogleApi api,
                            const std::vector<std::string>& path, const QueryPairs& query);

// The delay of a 429 or 5xx answer from its Retry-After value: plain decimal seconds (an optional "+"),
// 0 counting as 1 and anything above 3600 as 3600; 30 seconds for a missing or unreadable value.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);

// The Throttled error carrying `seconds`.
ProviderError throttled(std::uint64_t seconds);

// One exchange: pacing (Gmail only), token, send, status mapping, body reading. Only a 401 on GET is sent
// again, once, with a fresh token. Errors: see the table in the source.
Future<Json> execute_request(GoogleTransport* transport, GoogleRequest request);
Future<Json> get_json(GoogleTransport* transport, GoogleApi api, std::vector<std::string> path,
                      QueryPairs query);
Future<Json> send_request(GoogleTransport* transport, GoogleRequest request);

// Moves the start of the next Gmail request to at least now + `delay`; never earlier.
boost::asio::awaitable<void> defer_requests_until(GoogleTransport* transport,
                                                  std::chrono::steady_clock::duration delay);

// Whether the account's sign-in allows permanent deletion; the token source's answer unchanged.
Future<void> require_full_access(GoogleTransport* transport);

// A listing request: the endpoint, the caller's query, the member holding each page's items and, for
// `fetch_pages`, a member that must not change between pages.
struct PageRequest {
  GoogleApi api = GoogleApi::Gmail;
  std::vector<std::string> path;
  QueryPairs query;
  std::string items_key;
  std::optional<std::string> context_key;
};

inline constexpr std::size_t kMaxCollectedItems = 50'000;
inline constexpr std::size_t kMaxPageTokens = 1000;

struct Pages {
  std::vector<Json> items;
  std::optional<Json> context;
};

// Every page of a collection, items in page order. Errors: those of the requests; Protocol "Google
// collection exceeds the safe synchronization limit", "Google pagination did not complete", "Google
// pagination context changed".
Future<Pages> fetch_pages(GoogleTransport* transport, PageRequest request);
Future<std::vector<Json>> list_all_pages(GoogleTransport* transport, PageRequest request);

}  // namespace quillpost_gmail::transport
