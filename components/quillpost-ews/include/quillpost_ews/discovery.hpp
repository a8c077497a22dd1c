#pragma once
// Exchange Web Services endpoints for an address: found through DNS service records and the domain's
// "autodiscover." host, and checked by the sign-in challenge they answer with, without signing in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_discovery/environment.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_ews::discovery {

// At most 253 bytes of dot-separated labels of 1 to 63 ASCII letters, digits or "-", none beginning or
// ending with "-".
bool is_valid_host_name(std::string_view host);

// The domain of an address: exactly one "@" with something before it, at most 320 bytes, nothing below
// U+0021, no C1 control or Unicode white space, and a valid host name after the "@".
std::optional<std::string> email_domain(std::string_view email);

// "https://<host>:<port>/EWS/Exchange.asmx" (port 443 not written); none for port 0 or an invalid host.
std::optional<quillpost_net::url::Url> ews_endpoint_url(std::string_view host, std::uint16_t port);

// True exactly when `status` is 401 and some comma-separated item of `challenges` begins with the word
// "negotiate", "basic" or "ntlm" (any letter case).
bool is_exchange_auth_challenge(int status, std::string_view challenges);

// The options of the check's HTTP client: no redirects, 5 seconds for the whole request.
quillpost_net::http::HttpClientOptions ews_check_options(quillpost_net::http::HttpClientOptions base = {});

// One GET; true when the answer is a 401 asking for a sign-in method the Exchange account can use.
// Never fails: every failure is false.
boost::asio::awaitable<bool> probe_ews_url(std::shared_ptr<quillpost_net::http::HttpClient> client,
                                           quillpost_net::url::Url url);

// The Exchange source of discovery, within 8 seconds: settings of kind ExchangeEws with the confirmed
// "ews_url", or none.
boost::asio::awaitable<std::optional<quillpost_contracts::support::AccountSettings>> discover_ews(
    std::string email, quillpost_discovery::DiscoveryEnvironment environment);

}  // namespace quillpost_ews::discovery
