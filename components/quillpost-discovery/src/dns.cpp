/*
 * Turns a domain's service and mail exchanger records into candidate URLs and host names, and
 * picks settings out of such candidates. discover_srv runs lookup_everything under a time limit:
 * it builds a resolver, runs the SRV lookups and the MX lookup together, each writing to its own
 * slot, and gives the MX answer to guess_hosts once all have ended. Without a result it falls back
 * to names made from the domain alone. settings_from_srv does no lookup and relies only on the
 * order of the lists, so it serves filtered and guessed lists as well.
 */
#include "quillpost_discovery/dns.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_net/form/email_domain.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/when_all.hpp"

namespace quillpost_discovery::dns {

namespace asio = boost::asio;
using quillpost_net::dns::DnsError;
using quillpost_net::dns::DnsErrorKind;
using quillpost_net::dns::MxRecord;
using quillpost_net::dns::Resolver;
using quillpost_net::dns::SrvRecord;

namespace {

constexpr std::size_t kMaxSrvRecords = 64;
constexpr std::size_t kUrlsPerService = 4;
// Must stay above kMaxMxForGuesses. lookup_mx cuts an answer of 200 records to 65, which still
// shows guess_hosts that the limit of 64 was passed; cut to 64, it would look like an acceptable
// answer.
constexpr std::size_t kMaxMxRecords = 65;
constexpr std::size_t kMaxMxForGuesses = 64;
constexpr std::size_t kMxGuesses = 2;
constexpr auto kDiscoveryLimit = std::chrono::seconds(4);

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result points into the argument and must not outlive it. The root name "." becomes empty.
std::string_view without_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The final dot marks a DNS name as absolute, so no search domain belongs behind it. "example.org"
// becomes "example.org.", and a name that already ends in a dot is unchanged.
std::string fully_qualified(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

}  // namespace

asio::awaitable<std::expected<Resolver, DnsError>> build_resolver(DiscoveryEnvironment environment) {
  quillpost_net::dns::ResolverConfig config;
  // A configuration in the environment wins, and then neither the file nor the blocking pool is
  // needed. The limits set further down apply to both sources.
  if (environment.resolver) {
    config = *environment.resolver;
  } else {
    if (environment.blocking == nullptr) {
      co_return std::unexpected(DnsError{DnsErrorKind::NoConfiguration, "No blocking pool for the resolver"});
    }
    // A named path the job reads by reference: the caller's frame outlives the blocking call.
    const std::filesystem::path path = environment.resolv_conf;
    auto read = co_await quillpost_platform::blocking(
        *environment.blocking, [&path] { return quillpost_net::dns::read_resolv_conf(path); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    config = std::move(*read);
  }
  // Discovery waits for no name server: one try of two seconds, whatever the file says.
  config.timeout = std::chrono::seconds(2);
  config.attempts = 1;
  co_return Resolver::create(co_await asio::this_coro::executor, std::move(config));
}

asio::awaitable<std::vector<std::string>> lookup_srv(Resolver* resolver, std::string label,
                                                     std::string scheme, std::string domain,
                                                     quillpost_net::dns::PickUniform pick) {
  // For "_imaps" and "example.org" the name is "_imaps._tcp.example.org.".
  std::string name = std::string(label) + "._tcp." + fully_qualified(domain);
  auto answer = co_await resolver->lookup_srv(std::move(name));
  std::vector<std::string> urls;
  // An oversized answer is dropped whole, not cut, and looks to the caller like a failed lookup.
  if (!answer || answer->size() > kMaxSrvRecords) co_return urls;
  std::vector<SrvRecord> ordered = pick ? quillpost_net::dns::order_srv(std::move(*answer), pick)
                                        : quillpost_net::dns::order_srv(std::move(*answer));
  for (const SrvRecord& record : ordered) {
    // Counts accepted URLs, not records, so skipped and repeated records use up none of the four
    // places.
    if (urls.size() == kUrlsPerService) break;
    if (record.port == 0) continue;
    std::string_view host = without_trailing_dots(record.target);
    if (!quillpost_net::form::is_valid_host_name(host)) continue;
    std::string url = std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(record.port);
    if (std::ranges::find(urls, url) == urls.end()) urls.push_back(std::move(url));
  }
  co_return urls;
}

asio::awaitable<std::vector<MxRecord>> lookup_mx(Resolver* resolver, std::string domain) {
  auto answer = co_await resolver->lookup_mx(fully_qualified(domain));
  if (!answer) co_return std::vector<MxRecord>{};
  if (answer->size() > kMaxMxRecords) answer->resize(kMaxMxRecords);
  co_return std::move(*answer);
}

std::vector<std::string> guess_hosts(std::string_view domain, const std::vector<MxRecord>& mx_records) {
  std::vector<std::string> hosts;
  // Tells whether the host was really added, so that the exchanger loop does not count invalid or
  // repeated names towards its two.
  auto add = [&hosts](std::string host) {
    if (!quillpost_net::form::is_valid_host_name(host)) return false;
    if (std::ranges::find(hosts, host) != hosts.end()) return false;
    hosts.push_back(std::move(host));
    return true;
  };
  if (mx_records.size() <= kMaxMxForGuesses) {
    // For example.org with exchangers "MX1.example.net." (10) and "mail.example.org." (20), the
    // hosts are mx1.example.net, mail.example.org, imap.example.org, smtp.example.org and
    // example.org. The prefixed "mail." name is dropped as a repeat; lower-casing the exchangers
    // lets the exact comparison find it.
    std::vector<MxRecord> sorted = quillpost_net::dns::sort_mx(mx_records);
    std::size_t added = 0;
    for (const MxRecord& mx : sorted) {
      if (added == kMxGuesses) break;
      if (add(lower_ascii(without_trailing_dots(mx.exchange)))) ++added;
    }
  }
  for (std::string_view prefix : {"mail.", "imap.", "smtp."}) add(std::string(prefix) + std::string(domain));
  add(std::string(domain));
  return hosts;
}

std::optional<std::pair<quillpost_contracts::support::AccountSettings, std::string>> settings_from_srv(
    std::string_view email, const CandidateLists& lists) {
  using quillpost_contracts::model::AccountKind;
  // Searches lists from `from` up to but not including `to`. The pointer leads into `lists`, and
  // null means that all of them were empty.
  auto first_of = [&lists](std::size_t from, std::size_t to) -> const std::string* {
    for (std::size_t i = from; i < to; ++i) {
      if (!lists[i].empty()) return &lists[i].front();
    }
    return nullptr;
  };
  quillpost_contracts::support::AccountSettings settings;
  // IMAP lists are searched before POP3 lists, so IMAP with STARTTLS beats POP3 with direct TLS.
  // Incoming and outgoing are chosen independently, and a missing outgoing server voids the
  // result.
  const std::string* incoming = first_of(0, 2);
  if (incoming != nullptr) {
    settings.kind = AccountKind::Imap;
    settings.endpoints["imap_url"] = *incoming;
  } else if ((incoming = first_of(2, 4)) != nullptr) {
    settings.kind = AccountKind::Pop3;
    settings.endpoints["pop3_url"] = *incoming;
  } else {
    return std::nullopt;
  }
  const std::string* outgoing = first_of(4, kServiceCount);
  if (outgoing == nullptr) return std::nullopt;
  settings.endpoints["smtp_url"] = *outgoing;
  settings.email = std::string(email);
  settings.display_name = std::string(email);
  settings.colour = "#0078d4";
  settings.sync_window = quillpost_contracts::model::SyncWindow::all();
  return std::pair{std::move(settings), std::string(email)};
}

namespace {

asio::awaitable<void> store_srv(Resolver* resolver, MailService service, std::string domain,
                                std::vector<std::string>* out) {
  *out = co_await lookup_srv(resolver, std::string(service.label), std::string(service.scheme),
                             std::move(domain));
}

asio::awaitable<void> store_mx(Resolver* resolver, std::string domain, std::vector<MxRecord>* out) {
  *out = co_await lookup_mx(resolver, std::move(domain));
}

asio::awaitable<std::optional<SrvDiscovery>> lookup_everything(std::string domain,
                                                               DiscoveryEnvironment environment) {
  auto resolver = co_await build_resolver(environment);
  if (!resolver) co_return std::nullopt;
  SrvDiscovery found;
  std::vector<MxRecord> mx;
  std::vector<asio::awaitable<void>> lookups;
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    // The lookups hold pointers to the resolver, the lists and mx in this frame, so they must all
    // have ended in when_all before it is left. No two of them write to the same slot.
    lookups.push_back(store_srv(&*resolver, kMailServices[i], domain, &found.lists[i]));
  }
  lookups.push_back(store_mx(&*resolver, domain, &mx));
  co_await quillpost_platform::when_all(std::move(lookups));
  found.hosts = guess_hosts(domain, mx);
  co_return found;
}

}  // namespace

asio::awaitable<SrvDiscovery> discover_srv(std::string domain, DiscoveryEnvironment environment) {
  auto found = co_await quillpost_platform::with_timeout(
      quillpost_platform::SystemClock::instance(), kDiscoveryLimit, lookup_everything(domain, environment));
  // The outer value is missing after the time limit, the inner one without a resolver. Answers
  // that had arrived before the limit are lost too, as they were held in the frame of
  // lookup_everything.
  if (found && *found) co_return std::move(**found);
  SrvDiscovery guesses;
  guesses.hosts = guess_hosts(domain, {});
  co_return guesses;
}

}  // namespace quillpost_discovery::dns
