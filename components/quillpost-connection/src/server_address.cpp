/*
 * Turns stored account settings into the server addresses to try for one mail protocol, and
 * converts between an address and its URL text. A settings map with a host entry yields several
 * candidates, built from the default ports and connection types; one with only a URL entry yields
 * the single address it spells out. Both routes go through the same URL parser and the same host
 * check, so sign-in details, paths, queries and port 0 are refused either way.
 */
#include "quillpost_connection/server_address.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_connection {
namespace {

ProviderError protocol_error(std::string_view text) { return ProviderError::protocol(std::string(text)); }

constexpr std::string_view kInvalidAddress = "Invalid mail server address";
constexpr std::string_view kUnsupportedType = "Unsupported mail connection type";
constexpr std::string_view kUnsupportedProtocol = "Unsupported mail protocol";
constexpr std::string_view kNoPathOrSignIn = "Enter a server hostname without a path or sign-in details";
constexpr std::string_view kInvalidHost = "Enter a valid server hostname";
using quillpost_contracts::support::kHostOnly;
constexpr std::string_view kBothHosts = "Enter both incoming and outgoing server hostnames";

struct DefaultEntry {
  std::uint16_t port;
  ConnectionType type;
};

// The order here becomes the order of the candidates, with encrypted types ahead of Plain. A
// protocol that is neither IMAP nor POP3 gets the SMTP list, so the caller checks is_mail_protocol
// first.
std::vector<DefaultEntry> default_list(std::string_view protocol) {
  using enum ConnectionType;
  if (protocol == kImapProtocol) return {{993, ImplicitTls}, {143, StartTls}, {143, Plain}};
  if (protocol == kPop3Protocol) return {{995, ImplicitTls}, {110, StartTls}, {110, Plain}};
  return {{465, ImplicitTls}, {587, StartTls}, {25, StartTls}, {25, Plain}};
}

}  // namespace

bool is_mail_protocol(std::string_view protocol) {
  return protocol == kImapProtocol || protocol == kPop3Protocol || protocol == kSmtpProtocol;
}

// parse_server_address compares against these same suffixes, so a change here has to be made there
// too.
std::string url_scheme(std::string_view protocol, ConnectionType type) {
  switch (type) {
    case ConnectionType::ImplicitTls:
      return std::string(protocol) + "s";
    case ConnectionType::StartTls:
      return std::string(protocol) + "+starttls";
    case ConnectionType::Plain:
      break;
  }
  return std::string(protocol);
}

std::uint16_t default_port(std::string_view protocol, ConnectionType type) {
  using enum ConnectionType;
  if (protocol == kImapProtocol) return type == ImplicitTls ? 993 : 143;
  if (protocol == kPop3Protocol) return type == ImplicitTls ? 995 : 110;
  if (protocol == kSmtpProtocol) return type == ImplicitTls ? 465 : (type == StartTls ? 587 : 25);
  return 0;
}

std::string url_text(std::string_view protocol, const ServerAddress& address) {
  std::string out = url_scheme(protocol, address.connection_type) + "://";
  if (address.host.find(':') != std::string::npos) {
    out += "[" + address.host + "]";
  } else {
    out += address.host;
  }
  out += ":" + std::to_string(address.port);
  return out;
}

ProviderError unencrypted_refusal(std::string_view protocol) {
  return protocol == kSmtpProtocol ? ProviderError::unencrypted_connection("SMTP")
                                   : ProviderError::unencrypted_connection("incoming mail");
}

std::expected<std::string, ProviderError> check_server_host(const MailUrl& url) {
  if (!url.username.empty() || url.password || url.query || url.fragment)
    return std::unexpected(protocol_error(kNoPathOrSignIn));
  // A lone "/" passes because endpoints_from_map appends one to the host it checks.
  if (!url.path.empty() && url.path != "/") return std::unexpected(protocol_error(kNoPathOrSignIn));
  if (url.port && *url.port == 0) return std::unexpected(protocol_error(kNoPathOrSignIn));
  if (!url.host || url.host->empty()) return std::unexpected(protocol_error(kInvalidHost));
  return *url.host;
}

std::expected<ServerAddress, ProviderError> parse_server_address(std::string_view address,
                                                                 std::string_view protocol) {
  auto url = parse_mail_url(address);
  if (!url) return std::unexpected(protocol_error(kInvalidAddress));
  ConnectionType type{};
  const std::string p(protocol);
  // The scheme is matched before the protocol is checked, so an unknown protocol with a foreign
  // scheme is reported as an unsupported connection type.
  if (url->scheme == p + "s") {
    type = ConnectionType::ImplicitTls;
  } else if (url->scheme == p + "+starttls") {
    type = ConnectionType::StartTls;
  } else if (url->scheme == p) {
    type = ConnectionType::Plain;
  } else {
    return std::unexpected(protocol_error(kUnsupportedType));
  }
  if (!is_mail_protocol(protocol)) return std::unexpected(protocol_error(kUnsupportedProtocol));
  auto host = QP_TRY(check_server_host(*url));
  ServerAddress out;
  out.host = std::move(host);
  out.port = url->port ? static_cast<std::uint16_t>(*url->port) : default_port(protocol, type);
  out.connection_type = type;
  return out;
}

std::expected<EndpointCandidates, ProviderError> endpoints_from_map(
    const std::map<std::string, std::string>& m, std::string_view protocol) {
  EndpointCandidates result;
  const auto allow = m.find(std::string(quillpost_contracts::support::kEndpointAllowUnencrypted));
  // Only the exact text "true" allows it; a missing entry or another spelling counts as no.
  result.allow_unencrypted = allow != m.end() && allow->second == "true";
  const std::string p(protocol);

  // A host entry wins over a URL entry, and an error in it is returned without trying the URL.
  if (auto host_it = m.find(p + "_host"); host_it != m.end()) {
    const std::string& v = host_it->second;
    auto cps = quillpost_platform::unicode::decode_utf8(v);
    if (!cps) return std::unexpected(protocol_error(kInvalidHost));
    for (char32_t cp : *cps) {
      if (quillpost_platform::unicode::is_control(cp)) return std::unexpected(protocol_error(kInvalidHost));
    }
    std::size_t first = 0, last = cps->size();
    while (first < last && quillpost_platform::unicode::is_white_space((*cps)[first])) ++first;
    while (last > first && quillpost_platform::unicode::is_white_space((*cps)[last - 1])) --last;
    if (first == last) return std::unexpected(protocol_error(kHostOnly));
    std::string t;
    for (std::size_t i = first; i < last; ++i) {
      const char32_t cp = (*cps)[i];
      // These characters would end or shift the host part once the text is placed inside the URL
      // below, so "user@host" and "host/path" stop here.
      if (quillpost_platform::unicode::is_white_space(cp) || cp == '/' || cp == '?' || cp == '#' ||
          cp == '@' || cp == '\\')
        return std::unexpected(protocol_error(kHostOnly));
      quillpost_platform::unicode::append_utf8(t, cp);
    }
    auto url = parse_mail_url("https://" + t + "/");
    if (!url) return std::unexpected(protocol_error(kInvalidHost));
    auto host = QP_TRY(check_server_host(*url));

    std::optional<std::uint16_t> explicit_port;
    // The port is read from the typed text because the borrowed https scheme has 443 as its
    // default, which a URL parser may report as no port. In "[::1]" the text after the last colon
    // is "1]", which is not all digits, so no port is taken.
    if (auto colon = t.rfind(':'); colon != std::string::npos) {
      const std::string_view after = std::string_view(t).substr(colon + 1);
      const bool digits =
          std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits && !after.empty()) {
        // The URL parse above already refused ports above 65535 and port 0.
        std::uint32_t port = 0;
        // Capping each step at 70000 keeps a long digit string from overflowing and still leaves
        // it above 65535.
        for (char c : after)
          port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
        if (port > 65535) return std::unexpected(protocol_error(kInvalidHost));
        explicit_port = static_cast<std::uint16_t>(port);
      }
    }
    if (!is_mail_protocol(protocol)) return std::unexpected(protocol_error(kUnsupportedProtocol));
    for (const DefaultEntry& entry : default_list(protocol)) {
      ServerAddress a{host, explicit_port.value_or(entry.port), entry.type};
      // An explicit port can make entries equal: SMTP with port 2525 turns the 587 and 25 StartTls
      // entries into one, leaving three candidates.
      if (std::find(result.candidates.begin(), result.candidates.end(), a) == result.candidates.end())
        result.candidates.push_back(std::move(a));
    }
    return result;
  }

  if (auto url_it = m.find(p + "_url"); url_it != m.end()) {
    auto a = QP_TRY(parse_server_address(url_it->second, protocol));
    // The host route lists Plain candidates and hands the flag on in the result, while here the
    // single address is refused at once.
    if (a.connection_type == ConnectionType::Plain && !result.allow_unencrypted)
      return std::unexpected(unencrypted_refusal(protocol));
    result.candidates.push_back(std::move(a));
    return result;
  }
  return std::unexpected(protocol_error(kBothHosts));
}

}  // namespace quillpost_connection
