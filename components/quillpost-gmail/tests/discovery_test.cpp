// The Google check: the preferred mail exchangers of a domain, from a scripted name server.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "quillpost_gmail/discovery.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_dns.hpp"

namespace {

using quillpost_net::dns::MxRecord;

// The verdict rests on the records that share the smallest preference number. A backup host at 20
// is ignored beside Google at 1, but a foreign host that ties with Google at 1 turns the answer to
// false.
TEST(IsGoogleMx, OnlyTheLowestPreferenceCounts) {
  // One record past the limit of 64, and each names a Google host, so only the count can make this
  // case false.
  std::vector<MxRecord> many(65, MxRecord{10, "aspmx.l.google.com"});
  struct Case {
    const char* name;
    std::vector<MxRecord> records;
    bool expected;
  };
  const Case cases[] = {
      {"Google's exchangers", {{1, "ASPMX.L.GOOGLE.COM."}, {5, "alt1.aspmx.l.google.com"}}, true},
      {"another host at a higher preference", {{1, "aspmx.l.google.com"}, {20, "backup.example.org"}}, true},
      {"one Google and one other at the lowest", {{1, "aspmx.l.google.com"}, {1, "mx.example.org"}}, false},
      {"no records", {}, false},
      {"more than 64 records", many, false},
      {"a look-alike name", {{1, "aspmx.l.google.com.example.org"}}, false},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure message; the comparison alone would show just two
    // booleans.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quillpost_gmail::uses_google_mail_exchangers(c.records), c.expected);
  }
}

TEST(EmailAddressDomain, LowerCasedWithADot) {
  EXPECT_EQ(quillpost_gmail::email_address_domain("Jo@Example.ORG"), "example.org");
  // The result is an optional, so EXPECT_FALSE checks that no domain came back at all.
  EXPECT_FALSE(quillpost_gmail::email_address_domain("jo@localhost"));
  EXPECT_FALSE(quillpost_gmail::email_address_domain("jo@@example.org"));
  EXPECT_FALSE(quillpost_gmail::email_address_domain("jo@-example.org"));
  // Trimmed first; a local part is needed; a control character anywhere refuses the address, also one that
  // trimming would have taken off; a space inside the local part does not.
  const std::string kLabels = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a');
  // The last two cases sit on either side of the 253-character limit for a domain name: kLabels is
  // 3 * 63 + 2 = 191 long, so a dot and 61 more make 253, and 62 make 254. The bytes C2 85 are the
  // control character U+0085 in UTF-8, while C2 A0 is the no-break space, which is no control
  // character.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  jo@Gmail.com ", "gmail.com"},
      {"@gmail.com", std::nullopt},
      {" @gmail.com", std::nullopt},
      {"j\x01o@gmail.com", std::nullopt},
      {"jo@gmail.com\n", std::nullopt},
      {"j\xC2\x85o@gmail.com", std::nullopt},
      {"j\xC2\xA0o@gmail.com", "gmail.com"},
      {"j o@gmail.com", "gmail.com"},
      {"jo@" + kLabels + "." + std::string(61, 'b'), kLabels + "." + std::string(61, 'b')},
      {"jo@" + kLabels + "." + std::string(62, 'b'), std::nullopt},
  };
  for (const auto& [address, domain] : cases)
    EXPECT_EQ(quillpost_gmail::email_address_domain(address), domain) << address;
}

TEST(IsGoogleHosted, AsksTheDomainsMailExchangers) {
  quillpost_platform::Runtime rt;
  quillpost_test_support::FakeDnsServer dns;
  dns.add_mx("hosted.example", {10, "aspmx.l.google.com."});
  dns.add_mx("own.example", {10, "mx.own.example."});
  quillpost_discovery::DiscoveryEnvironment environment;
  quillpost_net::dns::ResolverConfig resolver;
  // The fake server on the loopback address is the one server listed, at the port it reports.
  resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns.port()});
  environment.resolver = resolver;
  EXPECT_TRUE(rt.block_on(quillpost_gmail::discovery::is_google_hosted("jo@hosted.example", environment)));
  EXPECT_FALSE(rt.block_on(quillpost_gmail::discovery::is_google_hosted("jo@own.example", environment)));
  // A domain with no scripted record and an address with no domain must both give a plain false,
  // not an exception.
  EXPECT_FALSE(rt.block_on(quillpost_gmail::discovery::is_google_hosted("jo@unknown.example", environment)));
  EXPECT_FALSE(rt.block_on(quillpost_gmail::discovery::is_google_hosted("no-at-sign", environment)));
}

}  // namespace
