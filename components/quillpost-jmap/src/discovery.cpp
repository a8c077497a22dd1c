/*
 * Turns an email address into JMAP account settings by trying several sources in a fixed order and
 * stopping at the first usable answer. The address is reduced to a host name, from which the
 * autoconfig, service record and well-known URLs are built; the maker's service, if configured,
 * comes last. Requests share one redirect loop, which feeds either the autoconfig parser or the
 * session check. For the product's file, a request and a timer run side by side, joined by two
 * cancellation tokens and a shared flag. Failures of the earlier sources move the search on, while
 * those of the maker's service reach the caller.
 */
#include "quillpost_jmap/discovery.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "jmap_wire.hpp"
#include "quillpost_discovery/dns.hpp"
#include "quillpost_net/url/builder.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_platform/when_all.hpp"

namespace quillpost_jmap {

// Walks the host label by label between dots. An empty label counts as invalid, so "", "a..b" and
// "example.org." all return true; a caller holding a fully qualified DNS name must strip its final
// dot first. Letters outside ASCII and underscores are refused too.
bool host_has_invalid_label(std::string_view host) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return true;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return true;
    }
    if (dot == std::string_view::npos) return false;
    // When the dot was the last character, start now equals the host's size. That is still a valid
    // position for find and substr, and it yields the empty label that the next round refuses.
    start = dot + 1;
  }
}

}  // namespace quillpost_jmap

namespace quillpost_jmap::discovery {

namespace asio = boost::asio;
using quillpost_contracts::model::JsonValue;
using quillpost_net::url::Url;

namespace {

// Bounds the wait for the head of the last answer, not the transfer of its body.
constexpr auto kAutoconfigHostLimit = std::chrono::seconds(2);
// Covers building the resolver and the lookup together.
constexpr auto kServiceRecordLimit = std::chrono::seconds(4);
// Applies to one request, not to a redirect chain: six requests in a row may take up to 48
// seconds.
constexpr auto kRequestLimit = std::chrono::seconds(8);
constexpr int kMaxRequests = 6;
// A larger record set is dropped whole, whereas kMaxSrvCandidates merely ends the list after four
// usable URLs.
constexpr std::size_t kMaxSrvRecords = 64;
constexpr std::size_t kMaxSrvCandidates = 4;
// The "provider" a JMAP autoconfig document must name for this program to use it.
constexpr std::string_view kAutoconfigProvider = "corvane";

quillpost_platform::Clock& clock() { return quillpost_platform::SystemClock::instance(); }

bool white_space_or_control(char32_t cp) {
  if (quillpost_platform::unicode::is_control(cp)) return true;
  switch (cp) {
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces from U+2000 to U+200A is contiguous, so a range test stands
      // in for eleven case labels.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Accepts tab and the bytes 32 to 126, so a value with UTF-8 text or a line break is refused. An
// empty value passes.
bool printable_header(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// Changes A to Z alone and ignores the locale; other bytes, including those of UTF-8 sequences,
// stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An optional URL member: absent or null is none; anything but a string is a malformed answer.
std::expected<const std::string*, bool> optional_text(const JsonValue::Object& object,
                                                      std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->second.is_null()) return nullptr;
  // The pointer refers into the caller's JSON object and is valid only as long as that object is.
  if (const std::string* text = it->second.if_string()) return text;
  return std::unexpected(false);
}

}  // namespace

std::expected<std::string, ProviderError> email_domain(std::string_view email) {
  const auto invalid = [] { return std::unexpected(error_with_message("Enter a valid email address")); };
  std::size_t at = email.rfind('@');
  // The limit of 320 counts bytes, not characters, and covers the whole address.
  if (at == std::string_view::npos || email.size() > 320) return invalid();
  std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  // The split was made at the last '@', so another one in the local part means the address had
  // several. Those are refused, as are "@example.org" and "user@".
  if (local.empty() || local.find('@') != std::string_view::npos || domain.empty()) return invalid();
  auto decoded = quillpost_platform::unicode::decode_utf8(email);
  if (!decoded || std::ranges::any_of(*decoded, white_space_or_control)) return invalid();
  // These characters would let the URL parser below read part of the domain as something other
  // than a host. "example.org/x" would give the host example.org with a path, and "example.org:81"
  // would give it a port, so both are refused before the URL is built.
  if (domain.find_first_of("/?#%:[\\]") != std::string_view::npos) return invalid();
  auto url = QP_TRY(transport::parse_https_endpoint("https://" + std::string(domain)));
  if (!url.host || url.host->empty()) return std::unexpected(error_with_message("Email domain is missing"));
  if (host_has_invalid_label(*url.host)) return std::unexpected(error_with_message("Invalid email domain"));
  // The host comes back as the URL parser holds it, which may differ from the text typed after the
  // '@'.
  return *url.host;
}

// Shared by the autoconfig parser and the session check, so accounts found either way differ only
// in their endpoints. The address doubles as the display name.
quillpost_contracts::support::AccountSettings jmap_account_settings(
    std::string_view email, std::map<std::string, std::string> endpoints) {
  quillpost_contracts::support::AccountSettings settings;
  settings.kind = quillpost_contracts::model::AccountKind::Corvane;
  settings.email = std::string(email);
  settings.display_name = std::string(email);
  settings.colour = "#0865b9";
  settings.sync_window = quillpost_contracts::model::SyncWindow::all();
  settings.endpoints = std::move(endpoints);
  return settings;
}

std::expected<JmapDiscovery, ProviderError> parse_autoconfig_json(
    const transport::DiscoveryDocument& document, std::string_view email) {
  const auto malformed = [] {
    return std::unexpected(error_with_message("Invalid Quillpost autoconfig response"));
  };
  const JsonValue::Object* object = document.value.if_object();
  // A document that repeats a member is refused outright, since which of the values counts would
  // be ambiguous.
  if (object == nullptr || document.repeated_member) return malformed();
  const JsonValue* provider = document.value.find("provider");
  const JsonValue* session = document.value.find("jmap_session_url");
  const JsonValue* auth = document.value.find("auth");
  // Shape is checked before meaning: a wrong type in any member read here is reported as malformed
  // even if the provider is unsupported as well.
  if (provider == nullptr || !provider->is_string() || session == nullptr || !session->is_string() ||
      auth == nullptr || !auth->is_array()) {
    return malformed();
  }
  std::vector<std::string> needs;
  for (const JsonValue& item : *auth->if_array()) {
    if (!item.is_string()) return malformed();
    needs.push_back(*item.if_string());
  }
  // The order matters. The first four names are also the endpoint keys and are handled by index in
  // a loop below; "drive", at index 4, has its own key and an extra check.
  std::array<std::string_view, 5> optional_names = {"meet_api", "portal_url", "caldav_url", "carddav_url",
                                                    "drive"};
  std::array<const std::string*, 5> optional_values{};
  for (std::size_t i = 0; i < optional_names.size(); ++i) {
    auto text = optional_text(*object, optional_names[i]);
    if (!text) return malformed();
    optional_values[i] = *text;
  }
  // One unknown method rejects the whole document: ["oauth", "password"] is accepted, ["oauth",
  // "basic"] is not. An empty list passes the type check above and is refused here.
  bool supported =
      *provider->if_string() == kAutoconfigProvider && !needs.empty() &&
      std::ranges::all_of(needs, [](const std::string& n) { return n == "oauth" || n == "password"; });
  if (!supported) {
    return std::unexpected(error_with_message("Unsupported Quillpost autoconfig provider or authentication"));
  }
  std::map<std::string, std::string> endpoints;
  auto session_url = QP_TRY(transport::parse_https_endpoint(*session->if_string()));
  endpoints["jmap_session_url"] = session_url.href();
  // Absent members are skipped and leave no key in the map, but one bad URL fails the whole
  // document instead of being dropped.
  for (std::size_t i = 0; i < 4; ++i) {
    if (optional_values[i] == nullptr) continue;
    auto url = QP_TRY(transport::parse_https_endpoint(*optional_values[i]));
    endpoints[std::string(optional_names[i])] = url.href();
  }
  if (optional_values[4] != nullptr) {
    auto url = QP_TRY(transport::parse_https_endpoint(*optional_values[4]));
    // The drive endpoint, unlike the others, may not carry a query. It is stored as "drive_url"
    // although the document calls it "drive".
    if (url.query) return std::unexpected(error_with_message("Invalid HTTPS endpoint"));
    endpoints["drive_url"] = url.href();
  }
  return JmapDiscovery{jmap_account_settings(email, std::move(endpoints)), std::move(needs)};
}

namespace {

// Set once the head of an answer that is not a redirect has arrived (from the client's own strand).
struct FinalHead {
  // Atomic because the sink writes it on the client's strand while the timer coroutine reads it.
  std::atomic<bool> seen{false};
};

// What one discovery request received: the head, and for a success its body up to the discovery limit.
// Only a success's body is read: the status of any other answer decides before its body does.
struct Received {
  std::optional<quillpost_net::http::HttpResponseHead> head;
  std::string body;
  bool too_large = false;
};

// Both callbacks hold a shared pointer to the received data, so it outlives whichever of the
// client and the awaiting coroutine lets go first.
quillpost_net::http::BodySink discovery_sink(std::shared_ptr<Received> got,
                                             std::shared_ptr<FinalHead> final_head) {
  constexpr auto limit = transport::kDiscoveryBodyLimit;
  return quillpost_net::http::BodySink{
      .on_head =
          [got, final_head](const quillpost_net::http::HttpResponseHead& head) {
            // The head is kept before any test, so the status is known even when the callback then
            // declines the body.
            got->head = head;
            if (final_head && (head.status < 300 || head.status > 399)) final_head->seen = true;
            if (head.status < 200 || head.status > 299) return false;
            // A declared length over the limit ends the transfer before any body is read. The
            // check on each chunk is still needed, because the length may be absent.
            if (head.content_length && *head.content_length > limit) {
              got->too_large = true;
              return false;
            }
            return true;
          },
      .on_data =
          [got](std::string_view data) {
            // The stored body never exceeds the limit, so the subtraction cannot wrap, as adding
            // the sizes might. With 10 bytes of room left, a chunk of 10 is appended; a chunk of
            // 11 sets too_large and is not stored even in part.
            if (limit - got->body.size() < data.size()) {
              got->too_large = true;
              return false;
            }
            got->body.append(data);
            return true;
          },
      .on_progress = {}};
}

// One request of the discovery: its answer, the body read only for a success. Errors: "Account discovery
// connection failed" when no head came; a success's body that broke off (or ran out of time) as the transport
// error maps it; TooLarge beyond the discovery limit.
asio::awaitable<std::expected<quillpost_net::http::HttpResponse, ProviderError>> discovery_request(
    std::shared_ptr<quillpost_net::http::HttpClient> client, Url url, std::shared_ptr<FinalHead> final_head) {
  quillpost_net::http::HttpRequest request;
  request.url = url.href();
  request.headers.add("Accept", "application/json");
  request.timeout = kRequestLimit;
  // Leaves the body limit to the sink, which applies it to successes alone.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  auto got = std::make_shared<Received>();
  request.sink = discovery_sink(got, std::move(final_head));
  auto sent = co_await client->send(std::move(request));
  if (!got->head) co_return std::unexpected(ProviderError::network("Account discovery connection failed"));
  const bool success = got->head->status >= 200 && got->head->status <= 299;
  // Comes before the look at the transport result, because the sink itself cut the transfer short
  // and the caller should learn the size limit as the cause.
  if (got->too_large) co_return std::unexpected(ProviderError::too_large(transport::kDiscoveryBodyLimit));
  // A failed send is ignored for other statuses: the sink declined their body on purpose, and the
  // head is all that is needed.
  if (!sent && success)
    co_return std::unexpected(transport::map_transport_error(sent.error(), transport::kDiscoveryBodyLimit));
  quillpost_net::http::HttpResponse answer;
  // Assigns the head part of the response through its base class; the body, empty unless the
  // answer was a success, follows separately.
  static_cast<quillpost_net::http::HttpResponseHead&>(answer) = std::move(*got->head);
  answer.body = std::move(got->body);
  co_return answer;
}

// follow_discovery_redirects, telling `final_head` (when given) the moment the last answer's head is in.
asio::awaitable<std::expected<quillpost_net::http::HttpResponse, ProviderError>> follow_redirects(
    std::shared_ptr<quillpost_net::http::HttpClient> client, Url url, std::shared_ptr<FinalHead> final_head) {
  for (int sent = 0;;) {
    QP_CO_LET(auto answer, discovery_request(client, url, final_head));
    ++sent;
    // Every 3xx counts as a redirect, so a 304 without a Location ends in an error rather than
    // being returned.
    if (answer.status < 300 || answer.status > 399) co_return std::move(answer);
    auto location = answer.headers.first("Location");
    if (!location || !printable_header(*location)) {
      co_return std::unexpected(error_with_message("Discovery redirect has no destination"));
    }
    // A relative Location is resolved against the URL just requested, not the first one of the
    // chain.
    auto target = quillpost_net::url::resolve(url, *location);
    if (!target) co_return std::unexpected(error_with_message("Invalid discovery redirect"));
    // Each target passes the same endpoint check as the starting URLs, so a redirect cannot lead
    // to an address which that check refuses.
    auto checked = QP_CO_TRY(transport::parse_https_endpoint(target->href()));
    url = std::move(checked);
    // Up to five redirects are followed: the answer to the sixth request is returned if it is
    // final, and is an error if it redirects again.
    if (sent == kMaxRequests)
      co_return std::unexpected(error_with_message("Too many account discovery redirects"));
  }
}

// One half of the pair run by fetch_product_file. It stops when give_up is cancelled and cancels
// finished when it ends for whatever reason.
asio::awaitable<std::optional<quillpost_net::http::HttpResponse>> fetch_until_given_up(
    std::shared_ptr<quillpost_net::http::HttpClient> client, Url url, std::shared_ptr<FinalHead> final_head,
    quillpost_platform::CancellationToken give_up, quillpost_platform::CancellationToken finished) {
  auto answer = co_await quillpost_platform::with_cancellation(
      give_up, follow_redirects(std::move(client), std::move(url), std::move(final_head)));
  // Wakes the timer. Without this, when_all would hold even an immediate answer back until the two
  // seconds were over.
  finished.cancel();
  // The outer check catches the cancelled wait, the inner one a failed request. Both mean "try the
  // next source", so the error is dropped.
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

// The other half of the pair: sleeps for the host limit unless the fetch finishes first.
asio::awaitable<void> give_up_without_final_head(std::shared_ptr<FinalHead> final_head,
                                                 quillpost_platform::CancellationToken give_up,
                                                 quillpost_platform::CancellationToken finished) {
  auto slept =
      co_await quillpost_platform::with_cancellation(finished, clock().sleep_for(kAutoconfigHostLimit));
  // Cancels only after a full sleep with no final head. A head at 1.5 seconds lets the body go on
  // past the limit, while a chain still redirecting at 2 seconds is given up, as redirects do not
  // set the flag.
  if (slept && *slept && !final_head->seen) give_up.cancel();
}

// The product's file: its host has a short while to start answering (redirects included), since most
// domains have no such host; a body that follows a prompt head is bounded only by the request's limit.
asio::awaitable<std::optional<quillpost_net::http::HttpResponse>> fetch_product_file(
    std::shared_ptr<quillpost_net::http::HttpClient> client, Url url) {
  auto final_head = std::make_shared<FinalHead>();
  quillpost_platform::CancellationToken give_up;
  quillpost_platform::CancellationToken finished;
  // Returns once both halves have ended, which the two tokens bring about: each half cancels the
  // one the other waits on.
  auto [answer, ignored] = co_await quillpost_platform::when_all(
      fetch_until_given_up(std::move(client), std::move(url), final_head, give_up, finished),
      give_up_without_final_head(final_head, give_up, finished));
  co_return std::move(answer);
}

}  // namespace

asio::awaitable<std::expected<quillpost_net::http::HttpResponse, ProviderError>> follow_discovery_redirects(
    std::shared_ptr<quillpost_net::http::HttpClient> client, Url url) {
  // Without a flag to set, the sink skips that step and the head's arrival goes unreported.
  return follow_redirects(std::move(client), std::move(url), nullptr);
}

// Asks a possible session URL without credentials. A 401 and a session document offering mail both
// count as a hit; any other outcome, a connection error included, gives no value.
asio::awaitable<std::optional<JmapDiscovery>> check_jmap_session(
    std::shared_ptr<quillpost_net::http::HttpClient> client, Url url, std::string email) {
  auto answer = co_await follow_discovery_redirects(client, std::move(url));
  if (!answer) co_return std::nullopt;
  // Stores the URL the answer came from, so redirects are already followed in the saved endpoint.
  // The raw text remains if it does not parse.
  std::map<std::string, std::string> endpoints{{"jmap_session_url", answer->url}};
  if (auto parsed = quillpost_net::url::parse(answer->url)) endpoints["jmap_session_url"] = parsed->href();
  if (answer->status == 401) {
    std::string challenge;
    if (auto value = answer->headers.first("WWW-Authenticate"); value && printable_header(*value)) {
      challenge = lower_ascii(*value);
    }
    // OAuth is chosen only if the challenge names bearer and not basic. "Bearer realm=x" gives
    // "oauth"; "Basic, Bearer", a missing header or an unprintable one gives "password".
    bool bearer_only =
        challenge.find("bearer") != std::string::npos && challenge.find("basic") == std::string::npos;
    co_return JmapDiscovery{
        jmap_account_settings(email, std::move(endpoints)), {bearer_only ? "oauth" : "password"}, false};
  }
  if (answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto document = transport::read_discovery_response_body(*answer);
  if (!document) co_return std::nullopt;
  const JsonValue* capabilities = document->value.find("capabilities");
  // Other JSON served with a 200 must not pass for a session, so the mail capability has to be
  // present; its value is not examined.
  if (capabilities == nullptr || !capabilities->is_object() ||
      capabilities->find("urn:ietf:params:jmap:mail") == nullptr) {
    co_return std::nullopt;
  }
  co_return JmapDiscovery{jmap_account_settings(email, std::move(endpoints)), {"password"}};
}

namespace {

asio::awaitable<std::vector<Url>> srv_candidates(std::string domain,
                                                 quillpost_discovery::DiscoveryEnvironment environment) {
  std::vector<Url> urls;
  auto resolver = co_await quillpost_discovery::dns::build_resolver(environment);
  // A resolver or lookup failure is not an error here: the list stays empty and discovery goes on
  // to the well-known URL.
  if (!resolver) co_return urls;
  // The final dot makes the name absolute, so no local search suffix is tried.
  auto records = co_await resolver->lookup_srv("_jmap._tcp." + domain + ".");
  if (!records || records->size() > kMaxSrvRecords) co_return urls;
  for (const auto& record : quillpost_net::dns::order_srv(std::move(*records))) {
    // Counts accepted URLs, so skipped records and duplicates do not use up the four places.
    if (urls.size() == kMaxSrvCandidates) break;
    std::string_view host = record.target;
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // A target of "." means that the service is not offered; with its dot stripped it is empty and
    // skipped. Stripping also keeps "mail.example.org." from failing the label check on an empty
    // last label.
    if (host.empty() || record.port == 0 || host_has_invalid_label(host)) continue;
    auto url = transport::parse_https_endpoint("https://" + std::string(host) + ":" +
                                               std::to_string(record.port) + "/.well-known/jmap");
    if (!url) continue;
    // Compares the parsed form, so records that lead to the same URL are asked once.
    if (std::ranges::none_of(urls, [&](const Url& known) { return known.href() == url->href(); })) {
      urls.push_back(std::move(*url));
    }
  }
  co_return urls;
}

}  // namespace

asio::awaitable<std::vector<Url>> jmap_srv_candidates(std::string domain,
                                                      quillpost_discovery::DiscoveryEnvironment environment) {
  // When time runs out the result is an empty list, even if some candidates had been collected
  // already.
  auto found = co_await quillpost_platform::with_timeout(clock(), kServiceRecordLimit,
                                                         srv_candidates(std::move(domain), environment));
  if (!found) co_return std::vector<Url>{};
  co_return std::move(*found);
}

// An empty optional means that nothing was found; an error means that the address was unusable,
// setup failed or the maker's service did not give a usable answer.
asio::awaitable<std::expected<std::optional<JmapDiscovery>, ProviderError>> discover_jmap(
    std::string email, quillpost_discovery::DiscoveryEnvironment environment) {
  auto domain = QP_CO_TRY(email_domain(email));
  auto executor = co_await asio::this_coro::executor;
  auto client = QP_CO_TRY(transport::build_https_client(executor, environment.http));
  // All URLs are built before the first request, so a bad one fails the call before anything is
  // sent.
  auto product_file = QP_CO_TRY(
      transport::parse_https_endpoint("https://autoconfig." + domain + "/.well-known/quillpost.json"));
  auto well_known = QP_CO_TRY(transport::parse_https_endpoint("https://" + domain + "/.well-known/jmap"));
  std::optional<Url> maker;
  if (!environment.maker_autoconfig_host.empty()) {
    auto service = QP_CO_TRY(
        transport::parse_https_endpoint("https://" + environment.maker_autoconfig_host + "/v1/autoconfig"));
    quillpost_net::url::append_query_pair(service, "email", email);
    maker = std::move(service);
  }
  std::shared_ptr<quillpost_net::http::HttpClient> http = client;

  // The product's own file on the domain's autoconfig host: its answer alone decides when it is valid.
  auto first = co_await fetch_product_file(http, product_file);
  // An error status, an unreadable body or an invalid document each fall through to the next
  // source without a report.
  if (first && first->status >= 200 && first->status <= 299) {
    if (auto document = transport::read_discovery_response_body(*first)) {
      if (auto hit = parse_autoconfig_json(*document, email)) co_return std::move(*hit);
    }
  }
  // The returned vector lives for the whole loop, so each candidate can be moved out of it. They
  // are asked one after another, and the first hit ends the search.
  for (Url& candidate : co_await jmap_srv_candidates(domain, environment)) {
    // A service record is the domain's own word that JMAP is served there, challenge or not.
    if (auto hit = co_await check_jmap_session(http, std::move(candidate), email)) {
      hit->confirmed = true;
      co_return std::move(*hit);
    }
  }
  // A hit here keeps the confirmed value that check_jmap_session gave it, unlike one found through
  // a service record.
  if (auto hit = co_await check_jmap_session(http, well_known, email)) co_return std::move(*hit);

  // The maker's service has the last word: only its 404 means nothing was found.
  if (!maker) co_return std::nullopt;
  // From here on failures are returned to the caller, since no further source is left to try.
  QP_CO_LET(auto answer, follow_discovery_redirects(http, *maker));
  if (answer.status == 404) co_return std::nullopt;
  auto document = QP_CO_TRY(transport::read_discovery_response_body(answer));
  auto hit = QP_CO_TRY(parse_autoconfig_json(document, email));
  co_return std::move(hit);
}

}  // namespace quillpost_jmap::discovery
