#pragma once
// JMAP discovery: the JMAP session that serves an address, as the settings of a new JMAP account.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_discovery/environment.hpp"
#include "quillpost_jmap/transport.hpp"

namespace quillpost_jmap {

// Whether a host name has a label (between dots, a trailing dot making an empty last one) that is empty,
// begins or ends with "-", or holds a byte other than an ASCII letter, digit or "-".
bool host_has_invalid_label(std::string_view host);

}  // namespace quillpost_jmap

namespace quillpost_jmap::discovery {

// A hit: the new account's settings, and the sign-in kinds ("password", "oauth") still needed, in order.
struct JmapDiscovery {
  quillpost_contracts::support::AccountSettings settings;
  std::vector<std::string> needs;
  // False when all that speaks for JMAP is a sign-in challenge at the domain's well-known path, which any
  // web server may answer with: such a hit must not win over settings other sources confirmed.
  bool confirmed = true;
};

using quillpost_contracts::provider::ProviderError;

// The address's domain, lower-cased and in its ASCII form. Errors (Protocol): "Enter a valid email address",
// "Email domain is missing", "Invalid email domain", or those of parse_https_endpoint.
std::expected<std::string, ProviderError> email_domain(std::string_view email);

// Settings of kind Corvane around an endpoint map.
quillpost_contracts::support::AccountSettings jmap_account_settings(
    std::string_view email, std::map<std::string, std::string> endpoints);

// Reads the maker's configuration answer. Errors (Protocol): "Invalid Quillpost autoconfig response",
// "Unsupported Quillpost autoconfig provider or authentication", "Invalid HTTPS endpoint", or those of
// parse_https_endpoint.
std::expected<JmapDiscovery, ProviderError> parse_autoconfig_json(
    const transport::DiscoveryDocument& document, std::string_view email);

// GETs `url`, following at most five redirects by hand, each target checked as an endpoint; the first
// answer that is not a redirect. Errors: Network "Account discovery connection failed"; Protocol "Discovery
// redirect has no destination", "Invalid discovery redirect", "Too many account discovery redirects", or
// those of parse_https_endpoint.
boost::asio::awaitable<std::expected<quillpost_net::http::HttpResponse, ProviderError>>
follow_discovery_redirects(std::shared_ptr<quillpost_net::http::HttpClient> client,
                           quillpost_net::url::Url url);

// A JMAP session at `url` (after redirects): a 401 asks for a sign-in, a 2xx must be a session with mail.
boost::asio::awaitable<std::optional<JmapDiscovery>> check_jmap_session(
    std::shared_ptr<quillpost_net::http::HttpClient> client, quillpost_net::url::Url url, std::string email);

// "/.well-known/jmap" on the targets of the domain's "_jmap._tcp" records, at most four; none on failure.
boost::asio::awaitable<std::vector<quillpost_net::url::Url>> jmap_srv_candidates(
    std::string domain, quillpost_discovery::DiscoveryEnvironment environment);

// The four sources in turn. No value: the maker's service answered 404 (or none is configured).
boost::asio::awaitable<std::expected<std::optional<JmapDiscovery>, ProviderError>> discover_jmap(
    std::string email, quillpost_discovery::DiscoveryEnvironment environment);

}  // namespace quillpost_jmap::discovery
