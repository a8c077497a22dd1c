#pragma once
// Autoconfiguration documents: the XML file in which many mail providers publish their IMAP, POP3 and
// SMTP settings under the domain of their addresses, fetched from its three usual locations and read
// into ready account settings with a suggested user name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_discovery/dns.hpp"
#include "quillpost_discovery/environment.hpp"

namespace quillpost_discovery {

// One incomingServer or outgoingServer entry.
struct Server {
  std::string type;  // the "type" attribute; empty when absent
  std::string hostname;
  std::uint16_t port = 0;
  std::string socketType;
  std::string username;  // may hold %EMAILADDRESS%, %EMAILLOCALPART%, %EMAILDOMAIN%
};

// One emailProvider entry.
struct ProviderConfig {
  std::vector<Server> incoming;
  std::vector<Server> outgoing;
};

// A whole document: at least one provider.
struct Config {
  std::vector<ProviderConfig> providers;
};

// Settings found for an address, with the user name to suggest.
using FoundSettings = std::pair<quillpost_contracts::support::AccountSettings, std::string>;

inline constexpr std::size_t kMaxAutoconfigBytes = 1024 * 1024;

// The domain of an address: exactly one "@" with something before it, at most 320 bytes, no control
// character or white space, and a domain of valid host-name labels (letter case kept).
std::optional<std::string> email_domain(std::string_view email);

// The three locations of a domain's document, in the order they are published most often:
// "https://autoconfig.<domain>/mail/config-v1.1.xml", the well-known path on the domain, then the
// plain path on the domain. The domain is used exactly as given.
std::array<std::string, 3> autoconfig_urls(std::string_view domain);

// Reads the records of a document; none when it is unusable (a required field missing or repeated, a port
// that is not digits alone, no provider, providers or one provider's servers of one list not side by side,
// or not XML). Texts are taken as written, untrimmed. Declarations are refused before reading.
std::optional<Config> read_autoconfig(std::string_view text);

// The endpoint URL of an entry ("imaps://host:993"), when its socket type is "SSL" or "STARTTLS", its
// port is not 0 and its host is a valid name.
std::optional<std::string> server_endpoint_url(const Server& server);

// A document read into settings for `email`. `wanted`: none accepts IMAP and POP3 entries, Imap only
// IMAP, any other kind only POP3.
std::optional<FoundSettings> parse_autoconfig(std::string_view email, std::string_view text,
                                              std::optional<quillpost_contracts::model::AccountKind> wanted);

// Fetches the document from the three locations at once (5 seconds each, 1 MiB at most, no redirects)
// and returns the settings of the first answer to complete with usable ones. Never fails: every failure
// is no settings.
boost::asio::awaitable<std::optional<FoundSettings>> fetch_autoconfig(
    std::string email, std::string domain, std::optional<quillpost_contracts::model::AccountKind> wanted,
    DiscoveryEnvironment environment);

// Candidate endpoint lists (in the service order of dns.hpp) for the first six host guesses:
// implicit TLS and STARTTLS on the standard ports, and submission on 465, 587 and 25.
dns::CandidateLists endpoint_url(const std::vector<std::string>& hosts);

}  // namespace quillpost_discovery
