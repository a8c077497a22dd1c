/*
 * Decides whether a domain or email address has its mail handled by Google, judging by the
 * domain's MX records. An address is first cut down to its domain, then the lookup runs under a
 * time limit and its records go to uses_google_mail_exchangers. A missing domain, a missing
 * resolver and an elapsed limit come out as false, so false means "not shown to be Google".
 */
#include "quillpost_gmail/discovery.hpp"

#include <algorithm>
#include <chrono>

#include "quillpost_discovery/dns.hpp"
#include "quillpost_net/form/email_domain.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_gmail {

namespace {

constexpr std::size_t kMaxMxRecords = 64;

// DNS names compare without case and may end in the root dot: "Mail.Example." becomes
// "mail.example".
std::string normalised(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> email_address_domain(std::string_view email) {
  return quillpost_net::form::email_domain(email, quillpost_net::form::kGoogleDomainRules);
}

bool uses_google_mail_exchangers(const std::vector<quillpost_net::dns::MxRecord>& records) {
  // The empty case must leave first, since min_element would return the end iterator, which cannot
  // be dereferenced.
  if (records.empty() || records.size() > kMaxMxRecords) return false;
  auto lowest = std::ranges::min_element(records, {}, &quillpost_net::dns::MxRecord::preference)->preference;
  return std::ranges::all_of(records, [&](const quillpost_net::dns::MxRecord& record) {
    // Only the most preferred exchangers count: with preferences 1, 1 and 5, both records at 1
    // must be Google's and the one at 5 is ignored.
    return record.preference != lowest ||
           std::ranges::find(kGoogleMailExchangers, normalised(record.exchange)) !=
               kGoogleMailExchangers.end();
  });
}

}  // namespace quillpost_gmail

namespace quillpost_gmail::discovery {

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(4);

boost::asio::awaitable<bool> look_up(std::string domain,
                                     quillpost_discovery::DiscoveryEnvironment environment) {
  auto resolver = co_await quillpost_discovery::dns::build_resolver(environment);
  if (!resolver) co_return false;
  auto records = co_await quillpost_discovery::dns::lookup_mx(&*resolver, domain);
  co_return uses_google_mail_exchangers(records);
}

}  // namespace

boost::asio::awaitable<bool> is_google_hosted_domain(std::string domain,
                                                     quillpost_discovery::DiscoveryEnvironment environment) {
  auto answer = co_await quillpost_platform::with_timeout(
      quillpost_platform::SystemClock::instance(), kCheckLimit, look_up(std::move(domain), environment));
  // No answer within kCheckLimit counts as false.
  co_return answer.value_or(false);
}

boost::asio::awaitable<bool> is_google_hosted(std::string email,
                                              quillpost_discovery::DiscoveryEnvironment environment) {
  auto domain = email_address_domain(email);
  if (!domain) co_return false;
  co_return co_await is_google_hosted_domain(std::move(*domain), environment);
}

}  // namespace quillpost_gmail::discovery
