#pragma once
// Whether an address's mail is received by Google: its domain's preferred mail exchangers are Google's.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_discovery/environment.hpp"
#include "quillpost_net/dns/resolver.hpp"

namespace quillpost_gmail {

// The domain of an address, ASCII lower-cased: exactly one "@", a domain under 254 bytes with a dot and
// valid host-name labels; none otherwise.
std::optional<std::string> email_address_domain(std::string_view email);

// The mail exchanger names Google publishes: the primary exchanger and its four alternates, the four
// secondary exchangers under googlemail.com, the SMTP relay host, and the older inbound exchanger with its
// four alternates.
inline constexpr std::array<std::string_view, 15> kGoogleMailExchangers = {
    "aspmx.l.google.com",
    "alt1.aspmx.l.google.com",
    "alt2.aspmx.l.google.com",
    "alt3.aspmx.l.google.com",
    "alt4.aspmx.l.google.com",
    "aspmx2.googlemail.com",
    "aspmx3.googlemail.com",
    "aspmx4.googlemail.com",
    "aspmx5.googlemail.com",
    "smtp.google.com",
    "gmail-smtp-in.l.google.com",
    "alt1.gmail-smtp-in.l.google.com",
    "alt2.gmail-smtp-in.l.google.com",
    "alt3.gmail-smtp-in.l.google.com",
    "alt4.gmail-smtp-in.l.google.com",
};

// Yes when there are 1 to 64 records and every record of the lowest preference names one of Google's mail
// exchangers (trailing dots removed, letters lower-cased).
bool uses_google_mail_exchangers(const std::vector<quillpost_net::dns::MxRecord>& records);

}  // namespace quillpost_gmail

namespace quillpost_gmail::discovery {

// The account discovery's name of uses_google_mail_exchangers.
inline bool is_google_mx(const std::vector<quillpost_net::dns::MxRecord>& records) {
  return uses_google_mail_exchangers(records);
}

// The check for a domain, within 4 seconds; no on any failure.
boost::asio::awaitable<bool> is_google_hosted_domain(std::string domain,
                                                     quillpost_discovery::DiscoveryEnvironment environment);

// The check for an address, within 4 seconds; no on any failure.
boost::asio::awaitable<bool> is_google_hosted(std::string email,
                                              quillpost_discovery::DiscoveryEnvironment environment);

}  // namespace quillpost_gmail::discovery
