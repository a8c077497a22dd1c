#pragma once
// The parts of an absolute URL that mail server settings are checked against.
//
// Parsing follows the WHATWG URL Standard for what mail settings can hold: the scheme is lower-cased;
// "https" URLs (special) get a lower-cased, IDNA-converted domain or a normalised IPv4 address; the mail
// schemes ("imaps", "smtp+starttls", ...) are not special and keep their host as written (an opaque host,
// percent-encoded where the standard says so). IPv6 hosts of either kind are serialised in the standard's
// compressed form without brackets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_connection {

enum class UrlHostKind : std::uint8_t { Domain, Opaque, Ipv4, Ipv6, Empty };

struct MailUrl {
  std::string scheme;                   // lower case
  std::string username;                 // as serialised (may be empty)
  std::optional<std::string> password;  // present when the authority held "user:password@"
  std::optional<std::string> host;      // absent when the URL has no authority; IPv6 without brackets
  UrlHostKind host_kind = UrlHostKind::Empty;
  std::optional<std::uint32_t> port;  // an explicit port (special schemes drop their default port)
  std::string path;
  std::optional<std::string> query;     // present also for a bare "?"
  std::optional<std::string> fragment;  // present also for a bare "#"
};

// Parses `input` as an absolute URL. Returns nothing when the text is not a URL (no scheme, a port above
// 65535 or with non-digits, a malformed IPv6 or IPv4 host, a forbidden host code point, a failed IDNA
// conversion).
std::optional<MailUrl> parse_mail_url(std::string_view input);

}  // namespace quillpost_connection
