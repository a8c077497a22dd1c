// Service records, mail exchangers and host guesses, against a scripted name server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillpost_discovery/autoconfig.hpp"
#include "quillpost_discovery/dns.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_dns.hpp"

namespace {

using quillpost_discovery::dns::CandidateLists;
using quillpost_net::dns::MxRecord;
using quillpost_test_support::FakeDnsServer;
using Strings = std::vector<std::string>;

quillpost_discovery::DiscoveryEnvironment environment_for(const FakeDnsServer& dns) {
  quillpost_net::dns::ResolverConfig config;
  config.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns.port()});
  quillpost_discovery::DiscoveryEnvironment environment;
  environment.resolver = config;
  return environment;
}

// GoogleTest builds a new fixture for each test, so records and failures scripted on dns_ in one
// test are gone in the next.
class DiscoveryDns : public ::testing::Test {
 protected:
  // Runs one lookup_srv call for example.org to its end on the fixture's runtime and returns the
  // URLs in order. The lambda captures nothing and takes its arguments by value, with the string
  // views turned into strings first, so the coroutine's own frame holds all it uses while
  // suspended.
  Strings lookup(const FakeDnsServer& dns, std::string_view label, std::string_view scheme,
                 quillpost_net::dns::PickUniform pick = {}) {
    auto environment = environment_for(dns);
    return rt_.block_on([](quillpost_discovery::DiscoveryEnvironment environment, std::string label,
                           std::string scheme,
                           quillpost_net::dns::PickUniform pick) -> boost::asio::awaitable<Strings> {
      auto resolver = co_await quillpost_discovery::dns::build_resolver(environment);
      // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a coroutine may
      // not contain.
      EXPECT_TRUE(resolver.has_value());
      // The lookup gets a pointer to the resolver, which stays valid because the resolver lives in
      // this coroutine's frame until the awaited call is done.
      co_return co_await quillpost_discovery::dns::lookup_srv(&*resolver, std::move(label), std::move(scheme),
                                                              "example.org", pick);
    }(environment, std::string(label), std::string(scheme), pick));
  }

  quillpost_platform::Runtime rt_;
  FakeDnsServer dns_;
};

// Always draws the lowest number, so the first record of each priority group in sorted order comes first.
std::uint64_t lowest(std::uint64_t) { return 0; }

TEST_F(DiscoveryDns, ServiceRecordsBecomeOrderedEndpointUrls) {
  struct Case {
    const char* name;
    std::vector<FakeDnsServer::Srv> records;
    Strings expected;
  };
  // The numbers of a record are priority, weight and port. Within a case no priority occurs twice,
  // so each group holds one record and the order follows from priority alone: in the first case 10
  // comes before 20 although its weight is 0 against 100.
  const Case cases[] = {
      {"lower priority first whatever the weights",
       {{20, 100, 993, "b.example.org"}, {10, 0, 993, "a.example.org"}},
       {"imaps://a.example.org:993", "imaps://b.example.org:993"}},
      {"the root target gives nothing", {{0, 0, 993, "."}}, {}},
      {"port 0 gives nothing, the draw goes on",
       {{0, 0, 0, "a.example.org"}, {5, 0, 993, "b.example.org"}},
       {"imaps://b.example.org:993"}},
      {"a repeated target and port is listed once",
       {{0, 0, 993, "a.example.org"}, {1, 0, 993, "a.example.org"}},
       {"imaps://a.example.org:993"}},
      {"an underscore in a label gives nothing", {{0, 0, 993, "a_b.example.org"}}, {}},
      {"a target written as an IPv4 address is its host",
       {{0, 0, 993, "192.0.2.1."}},
       {"imaps://192.0.2.1:993"}},
      {"at most four",
       {{1, 0, 993, "a.example.org"},
        {2, 0, 993, "b.example.org"},
        {3, 0, 993, "c.example.org"},
        {4, 0, 993, "d.example.org"},
        {5, 0, 993, "e.example.org"},
        {6, 0, 993, "f.example.org"}},
       {"imaps://a.example.org:993", "imaps://b.example.org:993", "imaps://c.example.org:993",
        "imaps://d.example.org:993"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, not the fixture's dns_, because the cases all publish under the same
    // name and their records would otherwise pile up.
    FakeDnsServer dns;
    for (const auto& r : c.records) dns.add_srv("_imaps._tcp.example.org", r);
    EXPECT_EQ(lookup(dns, "_imaps", "imaps", lowest), c.expected);
  }
}

// The weights 1 and 99 add up to 100, with running sums of 1 and 100 in sorted order. A draw takes
// the first record whose sum is not below it: 1 still gives the light one, 2 and 100 give the
// heavy one.
TEST_F(DiscoveryDns, WeightsDecideWithinAPriority) {
  dns_.add_srv("_imap._tcp.example.org", {10, 1, 143, "light.example.org"});
  dns_.add_srv("_imap._tcp.example.org", {10, 99, 143, "heavy.example.org"});
  // Sorted by weight, the light record is first: it is taken only for a draw of 0 or 1 out of 0..100.
  for (std::uint64_t draw : {0u, 1u, 2u, 100u}) {
    SCOPED_TRACE(draw);
    auto pick = [draw](std::uint64_t upper) {
      EXPECT_EQ(upper, 100u);
      return draw;
    };
    // Only the draw over the whole group gets the scripted number; a draw with another bound, such
    // as one for the record left over, gets 0. An implementation that asked for a bound of 99
    // would thus be given 0 and put the light record first, which fails the cases 2 and 100.
    Strings urls = lookup(dns_, "_imap", "imap+starttls",
                          [&](std::uint64_t upper) { return upper == 100u ? pick(upper) : 0; });
    // The record that loses the draw moves to second place and is not dropped, so both URLs must
    // be there.
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0],
              draw <= 1 ? "imap+starttls://light.example.org:143" : "imap+starttls://heavy.example.org:143");
  }
}

// An oversized answer is discarded whole, unlike the six records of the "at most four" case above,
// which are cut to the first four. The 65 targets are all different, so merging repeats cannot
// bring the number down.
TEST_F(DiscoveryDns, TooManyRecordsGiveNothing) {
  for (int i = 0; i < 65; ++i)
    dns_.add_srv("_pop3s._tcp.example.org", {0, 0, 995, "h" + std::to_string(i) + ".example.org"});
  EXPECT_TRUE(lookup(dns_, "_pop3s", "pop3s").empty());
}

TEST_F(DiscoveryDns, DiscoverSrvFillsTheSevenListsAndTheGuesses) {
  dns_.add_srv("_imaps._tcp.example.org", {0, 0, 993, "imap.provider.net."});
  dns_.add_srv("_submission._tcp.example.org", {0, 0, 587, "smtp.provider.net"});
  // The exchangers are added out of order and in mixed case. Sorted by preference they are mx1
  // (10), mx2 (20) and mx3 (30); the first two are kept, in lower case, and mx3 is left out of the
  // hosts below.
  dns_.add_mx("example.org", {20, "MX2.Provider.net"});
  dns_.add_mx("example.org", {10, "mx1.provider.net"});
  dns_.add_mx("example.org", {30, "mx3.provider.net"});
  auto found = rt_.block_on(quillpost_discovery::dns::discover_srv("example.org", environment_for(dns_)));
  CandidateLists expected;
  expected[0] = {"imaps://imap.provider.net:993"};
  expected[6] = {"smtp+starttls://smtp.provider.net:587"};
  // Comparing all seven lists also checks that the five services without records stay empty.
  EXPECT_EQ(found.lists, expected);
  EXPECT_EQ(found.hosts, (Strings{"mx1.provider.net", "mx2.provider.net", "mail.example.org",
                                  "imap.example.org", "smtp.example.org", "example.org"}));
  auto settings = quillpost_discovery::dns::settings_from_srv("jo@example.org", found.lists);
  // The lines below dereference the result, so the test has to stop here when it is empty.
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->first.kind, quillpost_contracts::model::AccountKind::Imap);
  EXPECT_EQ(settings->first.endpoints.at("imap_url"), "imaps://imap.provider.net:993");
  EXPECT_EQ(settings->first.endpoints.at("smtp_url"), "smtp+starttls://smtp.provider.net:587");
  EXPECT_EQ(settings->second, "jo@example.org");
}

// Covers two ways to learn nothing from DNS: no usable resolver configuration, and a server that
// stays silent. Neither is an error to the caller, who gets empty lists and the hosts built from
// the domain.
TEST_F(DiscoveryDns, WithoutResolverOrAnswersOnlyTheDomainIsGuessed) {
  const Strings domain_only = {"mail.example.org", "imap.example.org", "smtp.example.org", "example.org"};
  quillpost_platform::BlockingPool& pool = rt_.blocking_pool();
  // No resolver is set here, so the configuration has to come from resolv_conf, which names a file
  // that does not exist.
  quillpost_discovery::DiscoveryEnvironment missing_file;
  missing_file.blocking = &pool;
  missing_file.resolv_conf = "/nonexistent/resolv.conf";
  auto found = rt_.block_on(quillpost_discovery::dns::discover_srv("example.org", missing_file));
  EXPECT_EQ(found.lists, CandidateLists{});
  EXPECT_EQ(found.hosts, domain_only);

  // A name server that never answers: every query gives up after its two seconds, within the four.
  for (const auto& service : quillpost_discovery::dns::kMailServices) {
    dns_.fail(std::string(service.label) + "._tcp.example.org", FakeDnsServer::QueryType::SRV,
              FakeDnsServer::Failure::Silence);
  }
  dns_.fail("example.org", FakeDnsServer::QueryType::MX, FakeDnsServer::Failure::Silence);
  auto silent = rt_.block_on(quillpost_discovery::dns::discover_srv("example.org", environment_for(dns_)));
  EXPECT_EQ(silent.lists, CandidateLists{});
  EXPECT_EQ(silent.hosts, domain_only);
}

// guess_hosts works on records already in hand, so no runtime or name server is needed. The domain
// is written with a capital E to show that it is passed on as given, while exchanger names are
// lower-cased.
TEST(GuessHosts, ExchangersThenCommonNamesThenTheDomain) {
  struct Case {
    const char* name;
    std::vector<MxRecord> mx;
    Strings expected;
  };
  // Preferences 0 to 64 make 65 records, one above the limit, so the last case gets the domain's
  // own hosts only.
  std::vector<MxRecord> many;
  for (int i = 0; i < 65; ++i)
    many.push_back({static_cast<std::uint16_t>(i), "mx" + std::to_string(i) + ".net"});
  // In the second case both exchangers become mail.example.org once the final dot and the capitals
  // are gone, so one is kept. The guess mail.Example.org still follows it, because it differs in
  // case.
  const Case cases[] = {
      {"two exchangers at most, by preference",
       {{30, "c.net"}, {10, "a.net"}, {20, "b.net"}},
       {"a.net", "b.net", "mail.Example.org", "imap.Example.org", "smtp.Example.org", "Example.org"}},
      {"exchanger names are lower-cased and repeats skipped",
       {{10, "MAIL.Example.org."}, {20, "mail.example.org"}},
       {"mail.example.org", "mail.Example.org", "imap.Example.org", "smtp.Example.org", "Example.org"}},
      {"invalid exchanger names are skipped",
       {{10, "bad_name.net"}, {20, "ok.net"}},
       {"ok.net", "mail.Example.org", "imap.Example.org", "smtp.Example.org", "Example.org"}},
      {"more than 64 exchangers: none used",
       many,
       {"mail.Example.org", "imap.Example.org", "smtp.Example.org", "Example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quillpost_discovery::dns::guess_hosts("Example.org", c.mx), c.expected);
  }
}

TEST(SettingsFromSrv, PrefersImapAndImplicitTls) {
  CandidateLists lists;
  // The only IMAP entry uses STARTTLS while POP3 has implicit TLS, so the result shows that the
  // protocol is chosen before the kind of encryption. For sending, smtps from list 5 wins over
  // STARTTLS from list 6.
  lists[1] = {"imap+starttls://a.net:143"};
  lists[2] = {"pop3s://p.net:995"};
  lists[5] = {"smtps://s.net:465"};
  lists[6] = {"smtp+starttls://t.net:587"};
  auto imap = quillpost_discovery::dns::settings_from_srv("jo@example.org", lists);
  ASSERT_TRUE(imap);
  // The whole map is compared, so a pop3_url beside the IMAP one would fail the test.
  EXPECT_EQ(imap->first.endpoints,
            (std::map<std::string, std::string>{{"imap_url", "imap+starttls://a.net:143"},
                                                {"smtp_url", "smtps://s.net:465"}}));
  // With no IMAP list filled, the same input falls back to POP3.
  lists[1].clear();
  auto pop = quillpost_discovery::dns::settings_from_srv("jo@example.org", lists);
  ASSERT_TRUE(pop);
  EXPECT_EQ(pop->first.kind, quillpost_contracts::model::AccountKind::Pop3);
  EXPECT_EQ(pop->first.endpoints.at("pop3_url"), "pop3s://p.net:995");
  // The POP3 entry is still there, but without a server for sending there are no settings at all.
  lists[5].clear();
  lists[6].clear();
  EXPECT_FALSE(quillpost_discovery::dns::settings_from_srv("jo@example.org", lists));
}

// Seven hosts go in and six are used, so h6 is the last entry of a list and h7 appears nowhere.
TEST(EndpointUrl, GuessesCoverSixHostsOnTheStandardPorts) {
  Strings hosts = {"h1", "h2", "h3", "h4", "h5", "h6", "h7"};
  CandidateLists lists = quillpost_discovery::endpoint_url(hosts);
  EXPECT_EQ(lists[0].size(), 6u);
  EXPECT_EQ(lists[0][0], "imaps://h1:993");
  EXPECT_EQ(lists[1][5], "imap+starttls://h6:143");
  EXPECT_EQ(lists[3][0], "pop3+starttls://h1:110");
  EXPECT_EQ(lists[4], lists[5]);
  // Six hosts on two ports make twelve entries, ordered by port first: indexes 0 to 5 are h1 to h6
  // on 587, and index 6 starts again with h1 on 25.
  ASSERT_EQ(lists[6].size(), 12u);
  EXPECT_EQ(lists[6][0], "smtp+starttls://h1:587");
  EXPECT_EQ(lists[6][6], "smtp+starttls://h1:25");
}

}  // namespace
