/*
 * Parses mail server address text with the network library's URL parser and copies the result into
 * the connection library's own type, giving no value when the text does not parse.
 */
#include "quillpost_connection/mail_url.hpp"

#include "quillpost_net/url/url.hpp"

namespace quillpost_connection {
namespace {

UrlHostKind host_kind_of(quillpost_net::url::HostKind kind) {
  using quillpost_net::url::HostKind;
  switch (kind) {
    case HostKind::Domain:
      return UrlHostKind::Domain;
    case HostKind::Opaque:
      return UrlHostKind::Opaque;
    case HostKind::Ipv4:
      return UrlHostKind::Ipv4;
    case HostKind::Ipv6:
      return UrlHostKind::Ipv6;
    case HostKind::None:
    case HostKind::Empty:
      return UrlHostKind::Empty;
  }
  return UrlHostKind::Empty;
}

}  // namespace

std::optional<MailUrl> parse_mail_url(std::string_view input) {
  auto parsed = quillpost_net::url::parse(input);
  if (!parsed) return std::nullopt;
  MailUrl url;
  url.scheme = std::move(parsed->scheme);
  url.username = std::move(parsed->username);
  // An empty password leaves the field unset, so callers can test for a password by its presence.
  if (!parsed->password.empty()) url.password = std::move(parsed->password);
  if (parsed->host) {
    std::string host = std::move(*parsed->host);
    // Drops the square brackets around an IPv6 literal: "[::1]" has five characters, so substr(1,
    // 3) keeps "::1".
    if (parsed->host_kind == quillpost_net::url::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
    url.host = std::move(host);
  }
  url.host_kind = host_kind_of(parsed->host_kind);
  url.port = parsed->port;
  url.path = std::move(parsed->path);
  url.query = std::move(parsed->query);
  url.fragment = std::move(parsed->fragment);
  return url;
}

}  // namespace quillpost_connection
