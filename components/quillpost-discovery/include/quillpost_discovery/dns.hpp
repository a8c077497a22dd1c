#pragma once
// Mail service records (RFC 6186, RFC 8314) and mail exchangers of a domain, turned into candidate
// endpoint URL texts ("imaps://host:993") and host names worth guessing.
//
// The seven candidate lists always come in this order, and a list's position says what it serves:
//   0 "_imaps" imaps, 1 "_imap" imap+starttls, 2 "_pop3s" pop3s, 3 "_pop3" pop3+starttls,
//   4 "_submissions" smtps, 5 "_smtps" smtps, 6 "_submission" smtp+starttls.
// Nothing here fails: a failed lookup is an empty list.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_discovery/environment.hpp"
#include "quillpost_net/dns/resolver.hpp"

namespace quillpost_discovery::dns {

inline constexpr std::size_t kServiceCount = 7;

struct MailService {
  std::string_view label;   // "_imaps"
  std::string_view scheme;  // "imaps"
};

inline constexpr std::array<MailService, kServiceCount> kMailServices = {{
    {"_imaps", "imaps"},
    {"_imap", "imap+starttls"},
    {"_pop3s", "pop3s"},
    {"_pop3", "pop3+starttls"},
    {"_submissions", "smtps"},
    {"_smtps", "smtps"},
    {"_submission", "smtp+starttls"},
}};

using CandidateLists = std::array<std::vector<std::string>, kServiceCount>;

struct SrvDiscovery {
  CandidateLists lists;            // at most four URLs each, best first, no repeats
  std::vector<std::string> hosts;  // host names to guess, best first
};

// A resolver for discovery: the configuration file (or the environment's stand-in) with 2 seconds per
// query and one attempt. Errors: those of reading the configuration and of setting up the resolver.
boost::asio::awaitable<std::expected<quillpost_net::dns::Resolver, quillpost_net::dns::DnsError>>
build_resolver(DiscoveryEnvironment environment);

// The endpoint URLs one service publishes for `domain`, in the order of RFC 2782's weighted draw:
// at most four, port 0 and invalid or root targets left out, repeats dropped; an answer of 65 or more
// records gives none. `pick` draws the random numbers (tests fix it).
boost::asio::awaitable<std::vector<std::string>> lookup_srv(quillpost_net::dns::Resolver* resolver,
                                                            std::string label, std::string scheme,
                                                            std::string domain,
                                                            quillpost_net::dns::PickUniform pick = {});

// The first 65 mail exchangers of `domain` in answer order; none when the lookup fails.
boost::asio::awaitable<std::vector<quillpost_net::dns::MxRecord>> lookup_mx(
    quillpost_net::dns::Resolver* resolver, std::string domain);

// The seven service lookups and the MX lookup at once, all within 4 seconds. Without a resolver or after
// the 4 seconds, seven empty lists and the guesses of the domain alone.
boost::asio::awaitable<SrvDiscovery> discover_srv(std::string domain, DiscoveryEnvironment environment);

// Host names to try: at most two distinct mail exchangers (by preference, lower-cased, valid names only,
// none at all beyond 64 records), then "mail.", "imap.", "smtp." before the domain, then the domain.
std::vector<std::string> guess_hosts(std::string_view domain,
                                     const std::vector<quillpost_net::dns::MxRecord>& mx_records);

// Settings from candidate lists in the order above: the first URL of the first non-empty IMAP list
// (else POP3 list) and of the first non-empty submission list. The address is the suggested user name.
std::optional<std::pair<quillpost_contracts::support::AccountSettings, std::string>> settings_from_srv(
    std::string_view email, const CandidateLists& lists);

}  // namespace quillpost_discovery::dns
