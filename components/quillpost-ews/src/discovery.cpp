#include "quillpost_ews/discovery.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_discovery/dns.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_ews::discovery {

namespace asio = boost::asio;

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr auto kSourceLimit = std::chrono::seconds(8);
constexpr auto kLookupLimit = std::chrono::seconds(4);
constexpr std::size_t kMaxSrvRecords = 64;
constexpr std::size_t kMaxSrvUrls = 4;

quillpost_platform::Clock& clock() { return quillpost_platform::SystemClock::instance(); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The SRV targets of "_autodiscover._tcp.<domain>." as EWS URLs: by priority (lowest first), then weight
// (highest first), at most four.
asio::awaitable<std::vector<quillpost_net::url::Url>> service_record_urls(
    std::string domain, quillpost_discovery::DiscoveryEnvironment environment) {
  std::vector<quillpost_net::url::Url> urls;
  auto resolver = co_await quillpost_discovery::dns::build_resolver(environment);
  if (!resolver) co_return urls;
  auto records = co_await resolver->lookup_srv("_autodiscover._tcp." + domain + ".");
  if (!records || records->size() > kMaxSrvRecords) co_return urls;
  std::stable_sort(records->begin(), records->end(), [](const auto& a, const auto& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  for (const auto& record : *records) {
    if (urls.size() == kMaxSrvUrls) break;
    std::string_view target = record.target;
    while (!target.empty() && target.back() == '.') target.remove_suffix(1);
    if (target.empty()) continue;
    if (auto url = ews_endpoint_url(target, record.port)) urls.push_back(std::move(*url));
  }
  co_return urls;
}

asio::awaitable<std::optional<quillpost_contracts::support::AccountSettings>> find_ews(
    std::string email, std::string domain, quillpost_discovery::DiscoveryEnvironment environment) {
  auto client = quillpost_net::http::HttpClient::create(co_await asio::this_coro::executor,
                                                        ews_check_options(environment.http));
  if (!client) co_return std::nullopt;
  auto looked_up = co_await quillpost_platform::with_timeout(clock(), kLookupLimit,
                                                             service_record_urls(domain, environment));
  std::vector<quillpost_net::url::Url> candidates =
      looked_up ? std::move(*looked_up) : std::vector<quillpost_net::url::Url>{};
  if (auto host = ews_endpoint_url("autodiscover." + domain, 443)) candidates.push_back(std::move(*host));
  for (const auto& url : candidates) {
    if (!co_await probe_ews_url(*client, url)) continue;
    quillpost_contracts::support::AccountSettings settings;
    settings.kind = quillpost_contracts::model::AccountKind::ExchangeEws;
    settings.email = email;
    settings.display_name = email;
    settings.colour = "#0078d4";
    settings.sync_window = quillpost_contracts::model::SyncWindow::all();
    settings.endpoints["ews_url"] = url.href();
    co_return settings;
  }
  co_return std::nullopt;
}

}  // namespace

bool is_valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> email_domain(std::string_view email) {
  if (email.size() > 320 || std::ranges::count(email, '@') != 1) return std::nullopt;
  std::size_t at = email.find('@');
  if (at == 0) return std::nullopt;
  auto decoded = quillpost_platform::unicode::decode_utf8(email);
  if (!decoded) return std::nullopt;
  for (char32_t cp : *decoded) {
    if (cp < 0x21 || (cp >= 0x7F && cp <= 0x9F) || quillpost_platform::unicode::is_white_space(cp))
      return std::nullopt;
  }
  std::string_view domain = email.substr(at + 1);
  if (!is_valid_host_name(domain)) return std::nullopt;
  return std::string(domain);
}

std::optional<quillpost_net::url::Url> ews_endpoint_url(std::string_view host, std::uint16_t port) {
  if (port == 0 || !is_valid_host_name(host)) return std::nullopt;
  auto url = quillpost_net::url::parse("https://" + std::string(host) + ":" + std::to_string(port) +
                                       "/EWS/Exchange.asmx");
  if (!url) return std::nullopt;
  return std::move(*url);
}

bool is_exchange_auth_challenge(int status, std::string_view challenges) {
  if (status != 401) return false;
  std::size_t start = 0;
  while (start <= challenges.size()) {
    std::size_t comma = challenges.find(',', start);
    std::string_view item =
        challenges.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!item.empty() && space(item.front())) item.remove_prefix(1);
    std::size_t end = 0;
    while (end < item.size() && !space(item[end])) ++end;
    std::string word = lower(item.substr(0, end));
    if (word == "negotiate" || word == "basic" || word == "ntlm") return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

quillpost_net::http::HttpClientOptions ews_check_options(quillpost_net::http::HttpClientOptions base) {
  base.request_timeout = kRequestLimit;
  base.connect_timeout = kRequestLimit;
  return base;
}

asio::awaitable<bool> probe_ews_url(std::shared_ptr<quillpost_net::http::HttpClient> client,
                                    quillpost_net::url::Url url) {
  quillpost_net::http::HttpRequest request;
  request.url = url.href();
  request.timeout = kRequestLimit;
  // The answer's body is never read: the challenge comes in the headers, so the transfer stops once
  // they are in, whatever size of page the server sends with its 401.
  auto head = std::make_shared<std::optional<quillpost_net::http::HttpResponseHead>>();
  request.sink = quillpost_net::http::BodySink{.on_head =
                                                   [head](const quillpost_net::http::HttpResponseHead& seen) {
                                                     *head = seen;
                                                     return false;
                                                   },
                                               .on_data = [](std::string_view) { return false; },
                                               .on_progress = {}};
  auto sent = co_await client->send(std::move(request));
  if (sent) *head = static_cast<const quillpost_net::http::HttpResponseHead&>(*sent);
  if (!head->has_value()) co_return false;
  const quillpost_net::http::HttpResponseHead* answer = &**head;
  std::string joined;
  for (std::string_view value : answer->headers.all("WWW-Authenticate")) {
    bool printable = std::ranges::all_of(value, [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 32 && b <= 126);
    });
    if (!printable) continue;
    if (!joined.empty()) joined += ",";
    joined += value;
  }
  co_return is_exchange_auth_challenge(answer->status, joined);
}

asio::awaitable<std::optional<quillpost_contracts::support::AccountSettings>> discover_ews(
    std::string email, quillpost_discovery::DiscoveryEnvironment environment) {
  auto domain = email_domain(email);
  if (!domain) co_return std::nullopt;
  auto found =
      co_await quillpost_platform::with_timeout(clock(), kSourceLimit, find_ews(email, *domain, environment));
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

}  // namespace quillpost_ews::discovery
