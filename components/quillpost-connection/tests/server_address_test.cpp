/*
 * Checks how account settings become server addresses, from a full URL or from a bare host with an
 * optional port. Most checks are table rows of input and expected result, where a row expects
 * either an address or an exact error text. The URL table feeds parse_server_address, a round trip
 * ties it to url_text, and the endpoint table covers the candidate lists that endpoints_from_map
 * builds. Because texts are compared whole, rewording a message means changing the rows here too.
 */
#include <gtest/gtest.h>

#include "quillpost_connection/server_address.hpp"

namespace {

using namespace quillpost_connection;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using enum ConnectionType;

std::string error_text(const ProviderError& e) { return e.display_text(); }

// One URL read for one protocol. In rows that expect an error, port and type are fillers and are
// not compared.
struct UrlCase {
  const char* url;
  const char* protocol;
  const char* host;  // nullptr: error expected
  std::uint16_t port;
  ConnectionType type;
  const char* error;
};

// Without a port the scheme decides: imaps gives 993, smtp+starttls 587, smtp 25. Schemes match in
// any case, and an IPv6 host loses its brackets and is shortened, so 2001:DB8:0:0:0:0:0:1 reads as
// 2001:db8::1. A lone trailing slash is accepted, but a path, sign-in details or even an empty "?"
// or "#" is refused. Port 0 and port 65536 fail with different messages.
TEST(ParseServerAddress, ReadsUrlsForEachProtocolAndRefusesTheRest) {
  // A named string, because the rows keep only its c_str() pointer; it has to outlive the loop.
  const std::string path_error =
      "Invalid data or provider response: Enter a server hostname without a path or sign-in details";
  const UrlCase cases[] = {
      {"imaps://mail.example.org", "imap", "mail.example.org", 993, ImplicitTls, ""},
      {"IMAP+STARTTLS://mail.example.org:1143/", "imap", "mail.example.org", 1143, StartTls, ""},
      {"imap://Mail.Example.ORG", "imap", "Mail.Example.ORG", 143, Plain,
       ""},  // opaque host stays as written
      {"smtps://mail.example.org:587", "smtp", "mail.example.org", 587, ImplicitTls, ""},
      {"smtp+starttls://mail.example.org", "smtp", "mail.example.org", 587, StartTls, ""},
      {"smtp://mail.example.org", "smtp", "mail.example.org", 25, Plain, ""},
      {"pop3s://mail.example.org", "pop3", "mail.example.org", 995, ImplicitTls, ""},
      {"imaps://[2001:db8::1]", "imap", "2001:db8::1", 993, ImplicitTls, ""},
      {"imaps://[2001:DB8:0:0:0:0:0:1]:10", "imap", "2001:db8::1", 10, ImplicitTls, ""},
      {"imaps://mail.example.org:993", "imap", "mail.example.org", 993, ImplicitTls, ""},
      {"pop3s://mail.example.org", "imap", nullptr, 0, Plain,
       "Invalid data or provider response: Unsupported mail connection type"},
      {"file:///var/mail/carol", "imap", nullptr, 0, Plain,
       "Invalid data or provider response: Unsupported mail connection type"},
      {"jmaps://mail.example.org", "jmap", nullptr, 0, Plain,
       "Invalid data or provider response: Unsupported mail protocol"},
      {"imaps://user@mail.example.org", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://user:pw@mail.example.org", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://mail.example.org/INBOX", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://mail.example.org?x=1", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://mail.example.org?", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://mail.example.org#", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://mail.example.org:0", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://mail.example.org:65536", "imap", nullptr, 0, Plain,
       "Invalid data or provider response: Invalid mail server address"},
      {"imaps://mail.example.org:99x", "imap", nullptr, 0, Plain,
       "Invalid data or provider response: Invalid mail server address"},
      {"mail.example.org", "imap", nullptr, 0, Plain,
       "Invalid data or provider response: Invalid mail server address"},
      {"imaps:mail.example.org", "imap", nullptr, 0, Plain, path_error.c_str()},
      {"imaps://", "imap", nullptr, 0, Plain,
       "Invalid data or provider response: Enter a valid server hostname"},
      {"imaps://[::1", "imap", nullptr, 0, Plain,
       "Invalid data or provider response: Invalid mail server address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_server_address(c.url, c.protocol);
    if (c.host == nullptr) {
      // A failed ASSERT ends the whole test and skips the remaining rows, while a failed EXPECT
      // lets the loop go on.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(error_text(r.error()), c.error);
      // Needed because the host is null in these rows, and the ServerAddress below cannot be built
      // from a null pointer.
      continue;
    }
    // Reading *r without a value would be undefined, so this has to stop the test first.
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    EXPECT_EQ(*r, (ServerAddress{c.host, c.port, c.type}));
  }
}

// Nine pairs of address and protocol. Some ports differ from the scheme's default, such as 587 for
// imap+starttls where 143 is the default, so the text must carry the port for the address to
// survive.
TEST(ParseServerAddress, UrlTextReadsBackToTheSameAddress) {
  for (const ServerAddress& a : {ServerAddress{"mail.example.org", 993, ImplicitTls},
                                 ServerAddress{"::1", 587, StartTls}, ServerAddress{"10.0.0.1", 25, Plain}}) {
    for (const char* protocol : {"imap", "pop3", "smtp"}) {
      const std::string text = url_text(protocol, a);
      auto back = parse_server_address(text, protocol);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, a) << text;
    }
  }
  // The round trip would accept any text the parser understands; this fixes the exact form. The
  // port is written even though 587 is the default here, and the IPv6 host gets its brackets back.
  EXPECT_EQ(url_text("smtp", {"::1", 587, StartTls}), "smtp+starttls://[::1]:587");
}

// One settings map read for one protocol. An empty error means success; otherwise candidates and
// allow are not compared.
struct HostCase {
  std::map<std::string, std::string> endpoints;
  const char* protocol;
  std::vector<ServerAddress> candidates;
  bool allow;
  const char* error;
};

TEST(EndpointsFromMap, HostSettingsGiveTheDefaultListAndUrlsGiveOneCandidate) {
  // Like invalid_host below, kept as a string for the pointers in the rows. This text answers
  // blank input, inner spaces, paths and sign-in details; the other answers control characters and
  // a port out of range.
  const std::string host_only =
      "Invalid data or provider response: Enter only the server hostname, optionally followed by a port";
  const std::string invalid_host = "Invalid data or provider response: Enter a valid server hostname";
  const HostCase cases[] = {
      {{{"imap_host", " mail.example.org "}},
       "imap",
       {{"mail.example.org", 993, ImplicitTls},
        {"mail.example.org", 143, StartTls},
        {"mail.example.org", 143, Plain}},
       false,
       ""},
      {{{"imap_host", "Mail.Example.ORG"}},
       "imap",
       {{"mail.example.org", 993, ImplicitTls},
        {"mail.example.org", 143, StartTls},
        {"mail.example.org", 143, Plain}},
       false,
       ""},
      {{{"smtp_host", "mail.example.org:2525"}},
       "smtp",
       {{"mail.example.org", 2525, ImplicitTls},
        {"mail.example.org", 2525, StartTls},
        {"mail.example.org", 2525, Plain}},
       false,
       ""},
      {{{"smtp_host", "mail.example.org:443"}},
       "smtp",
       {{"mail.example.org", 443, ImplicitTls},
        {"mail.example.org", 443, StartTls},
        {"mail.example.org", 443, Plain}},
       false,
       ""},
      {{{"smtp_host", "mail.example.org"}, {"allow_unencrypted", "true"}},
       "smtp",
       {{"mail.example.org", 465, ImplicitTls},
        {"mail.example.org", 587, StartTls},
        {"mail.example.org", 25, StartTls},
        {"mail.example.org", 25, Plain}},
       true,
       ""},
      {{{"imap_host", "mail.example.org:"}},
       "imap",
       {{"mail.example.org", 993, ImplicitTls},
        {"mail.example.org", 143, StartTls},
        {"mail.example.org", 143, Plain}},
       false,
       ""},
      {{{"pop3_host", "[2001:db8::1]"}},
       "pop3",
       {{"2001:db8::1", 995, ImplicitTls}, {"2001:db8::1", 110, StartTls}, {"2001:db8::1", 110, Plain}},
       false,
       ""},
      {{{"pop3_host", "0x7f.1"}},
       "pop3",
       {{"127.0.0.1", 995, ImplicitTls}, {"127.0.0.1", 110, StartTls}, {"127.0.0.1", 110, Plain}},
       false,
       ""},
      {{{"imap_host", "mail.example.org"}, {"imap_url", "imap://other.example.org"}},
       "imap",
       {{"mail.example.org", 993, ImplicitTls},
        {"mail.example.org", 143, StartTls},
        {"mail.example.org", 143, Plain}},
       false,
       ""},
      {{{"imap_url", "imap+starttls://mail.example.org"}},
       "imap",
       {{"mail.example.org", 143, StartTls}},
       false,
       ""},
      {{{"smtp_url", "smtp://mail.example.org"}, {"allow_unencrypted", "true"}},
       "smtp",
       {{"mail.example.org", 25, Plain}},
       true,
       ""},
      {{{"smtp_url", "smtp://mail.example.org"}},
       "smtp",
       {},
       false,
       "Could not connect securely to SMTP. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {{{"smtp_url", "smtp://mail.example.org"}, {"allow_unencrypted", "True"}},
       "smtp",
       {},
       false,
       "Could not connect securely to SMTP. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {{{"imap_url", "imap://mail.example.org"}},
       "imap",
       {},
       false,
       "Could not connect securely to incoming mail. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {{{"imap_host", "\tmail.example.org"}}, "imap", {}, false, invalid_host.c_str()},
      {{{"imap_host", "mail.example.org\xc2\x85"}}, "imap", {}, false, invalid_host.c_str()},  // U+0085
      {{{"imap_host", ""}}, "imap", {}, false, host_only.c_str()},
      {{{"imap_host", "   "}}, "imap", {}, false, host_only.c_str()},
      {{{"imap_host", "mail example.org"}}, "imap", {}, false, host_only.c_str()},
      {{{"imap_host", "mail.example.org/"}}, "imap", {}, false, host_only.c_str()},
      {{{"imap_host", "user@mail.example.org"}}, "imap", {}, false, host_only.c_str()},
      {{{"imap_host", "mail.example.org:0"}},
       "imap",
       {},
       false,
       "Invalid data or provider response: Enter a server hostname without a path or sign-in details"},
      {{{"imap_host", "mail.example.org:70000"}}, "imap", {}, false, invalid_host.c_str()},
      {{{"jmap_host", "mail.example.org"}},
       "jmap",
       {},
       false,
       "Invalid data or provider response: Unsupported mail protocol"},
      {{{"smtp_host", "mail.example.org"}},
       "imap",
       {},
       false,
       "Invalid data or provider response: Enter both incoming and outgoing server hostnames"},
  };
  for (const auto& c : cases) {
    // Shows the value of the first key in sorted order. Rows with allow_unencrypted therefore show
    // "true" or "True" in place of the host.
    SCOPED_TRACE(c.endpoints.begin()->second);
    auto r = endpoints_from_map(c.endpoints, c.protocol);
    // Compares the first character, since comparing the pointer with "" would not compare the
    // text.
    if (*c.error != '\0') {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(error_text(r.error()), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    // Compares order as well as content, because the list is the order in which the guesses are
    // meant to be tried.
    EXPECT_EQ(r->candidates, c.candidates);
    EXPECT_EQ(r->allow_unencrypted, c.allow);
  }
}

TEST(EndpointsFromMap, UnicodeHostIsConvertedToItsAsciiForm) {
  // The escapes are the two UTF-8 bytes of ü, which keeps the input independent of the encoding of
  // this source. Only the label with the non-ASCII letter changes: "müller" becomes
  // "xn--mller-kva" and "example" stays.
  auto r = endpoints_from_map({{"imap_host", "m\xc3\xbcller.example"}}, "imap");
  ASSERT_TRUE(r.has_value());
  // front() needs a non-empty list. Checking one candidate is enough here, as the table above
  // covers the list itself.
  EXPECT_EQ(r->candidates.front().host, "xn--mller-kva.example");
}

}  // namespace
