// JMAP discovery: reading addresses and the maker's answers, the four sources against the fake HTTPS kit and
// a scripted name server, and an account added by its address alone.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "fake_jmap.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_jmap/discovery.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_dns.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

namespace fake_https = quillpost_test_support::fake_https;
using quillpost_contracts::provider::ProviderError;
using quillpost_jmap::discovery::JmapDiscovery;

// The bad hosts cover three rules: no empty label (a trailing dot and a double dot both leave
// one), no hyphen at either end of a label, and nothing but ASCII letters, digits and hyphens
// inside it. Capitals and one-letter labels pass, and so does a host with a single label.
TEST(JmapEmailDomain, HostLabels) {
  for (const char* good : {"example.com", "a-b.c0", "X"})
    EXPECT_FALSE(quillpost_jmap::host_has_invalid_label(good)) << good;
  for (const char* bad : {"example.com.", "-example.com", "example-.com", "exa_mple.com", "a..b", "", ".",
                          "b\u00fccher.example"})
    EXPECT_TRUE(quillpost_jmap::host_has_invalid_label(bad)) << bad;
}

// The two error texts mark two stages. An address of the wrong shape, including one with nothing
// after the "@", asks for a valid address; a domain that was split off but breaks a label rule is
// an invalid domain.
TEST(JmapEmailDomain, AcceptsAndRefuses) {
  struct Case {
    std::string email;
    std::string expected;  // the domain, or the error text
    bool ok;
  };
  // Nothing is trimmed, so a leading space refuses the address. The last two rows pin the length
  // limit: "@example.org" is 12 characters, so 308 letters before it make 320 and pass, while 309
  // make 321 and fail. The accepted rows also show that the domain comes back in lower case and in
  // its ASCII "xn--" form.
  const Case cases[] = {
      {"jo@Example.ORG", "example.org", true},
      {"jo@bücher.example", "xn--bcher-kva.example", true},
      {"jo@a@example.org", "Enter a valid email address", false},
      {" jo@example.org", "Enter a valid email address", false},
      {"jo@example.org:443", "Enter a valid email address", false},
      {"jo@", "Enter a valid email address", false},
      {"jo@example.org.", "Invalid email domain", false},
      {"jo@-example.org", "Invalid email domain", false},
      {std::string(320 - 12, 'a') + "@example.org", "example.org", true},
      {std::string(321 - 12, 'a') + "@example.org", "Enter a valid email address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    auto domain = quillpost_jmap::discovery::email_domain(c.email);
    // This has to be fatal, because the branches below read either the value or the error and only
    // one of them exists. A failure ends the whole test, so later rows are not run.
    ASSERT_EQ(domain.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*domain, c.expected);
    } else {
      // The whole error is compared, not just its text, so an error built in another way than
      // protocol() would not do.
      EXPECT_EQ(domain.error(), ProviderError::protocol(c.expected));
    }
  }
}

// Sends the text through the transport's own body reader, so the parser gets the same document
// type as in a real run. The result is dereferenced unchecked: a text must be one that the reader
// accepts, and the faults under test must be ones that the parser itself finds.
quillpost_jmap::transport::DiscoveryDocument document(std::string_view text) {
  quillpost_net::http::HttpResponse response;
  response.status = 200;
  response.body = std::string(text);
  return *quillpost_jmap::transport::read_discovery_response_body(response);
}

// The error texts separate three kinds of refusal: a missing, wrongly typed or repeated member is
// an invalid response; a well-formed answer with an unknown provider or no known sign-in method is
// unsupported; and a bad endpoint URL gets the text of the URL rule it breaks.
TEST(ParseAutoconfigJson, TheMakersAnswer) {
  // The host is in capitals on purpose: a hit must return it in lower case, as checked below.
  const std::string session = R"("jmap_session_url":"https://JMAP.example.org/session")";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: a hit
  };
  // Unknown members such as "extra" are ignored and null counts as absent. Provider and method
  // names are compared with case, so "Corvane" and "OAuth" are refused. The query rule depends on
  // the endpoint: meet_api may have one, drive may not.
  const Case cases[] = {
      {"minimal", R"({"provider":"corvane",)" + session + R"(,"auth":["password","oauth"],"extra":1})", ""},
      {"nulls are absent", R"({"provider":"corvane",)" + session + R"(,"auth":["oauth"],"drive":null})", ""},
      {"meet_api may carry a query",
       R"({"provider":"corvane",)" + session +
           R"(,"auth":["password"],"meet_api":"https://meet.example.org/api?x=1"})",
       ""},
      {"auth missing", R"({"provider":"corvane",)" + session + "}", "Invalid Quillpost autoconfig response"},
      {"auth as text", R"({"provider":"corvane",)" + session + R"(,"auth":"password"})",
       "Invalid Quillpost autoconfig response"},
      {"a member twice",
       R"({"provider":"corvane","provider":"corvane",)" + session + R"(,"auth":["password"]})",
       "Invalid Quillpost autoconfig response"},
      {"auth empty", R"({"provider":"corvane",)" + session + R"(,"auth":[]})",
       "Unsupported Quillpost autoconfig provider or authentication"},
      {"auth in capitals", R"({"provider":"corvane",)" + session + R"(,"auth":["OAuth"]})",
       "Unsupported Quillpost autoconfig provider or authentication"},
      {"another provider", R"({"provider":"Corvane",)" + session + R"(,"auth":["password"]})",
       "Unsupported Quillpost autoconfig provider or authentication"},
      {"plain http CalDAV",
       R"({"provider":"corvane",)" + session +
           R"(,"auth":["password"],"caldav_url":"http://dav.example.org/"})",
       "Endpoints must use HTTPS without embedded credentials or fragments"},
      {"drive with a query",
       R"({"provider":"corvane",)" + session +
           R"(,"auth":["password"],"drive":"https://drive.example.org/?a=b"})",
       "Invalid HTTPS endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hit = quillpost_jmap::discovery::parse_autoconfig_json(document(c.text), "jo@example.org");
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the assertion fails, which is exactly when an
      // error exists to be read.
      ASSERT_TRUE(hit) << hit.error().display_text();
      EXPECT_EQ(hit->settings.kind, quillpost_contracts::model::AccountKind::Corvane);
      // No row mentions a colour, so this value comes from the code and not from the answer.
      EXPECT_EQ(hit->settings.colour, "#0865b9");
      EXPECT_EQ(hit->settings.endpoints.at("jmap_session_url"), "https://jmap.example.org/session");
      // The rows offer different sign-in methods, so this asks only that some need is reported.
      EXPECT_FALSE(hit->needs.empty());
    } else {
      ASSERT_FALSE(hit);
      EXPECT_EQ(hit.error(), ProviderError::protocol(c.error));
    }
  }
}

// One fake server standing in for the domain, its autoconfig host, a JMAP host and the maker's service.
class DiscoverJmap : public ::testing::Test {
 protected:
  DiscoverJmap()
      : web_(fake_https::FakeHttpsServer::Options{
            .hosts = {"example.test", "autoconfig.example.test", "jmap.example.test", "maker.example"}}) {
    // Without the test CA the client would refuse the fake server's certificate.
    environment_.http.ca_file = fake_https::TestCa::shared().ca_file();
    for (const char* host :
         {"example.test", "autoconfig.example.test", "jmap.example.test", "maker.example"}) {
      // URLs in the tests keep the default port 443 while the connection goes to the port that the
      // fake server really listens on. The Host header therefore carries the bare host name, which
      // is what the route keys start with.
      environment_.http.connect_overrides.push_back({.host = host, .port = 443, .to_port = web_.port()});
    }
    quillpost_net::dns::ResolverConfig resolver;
    // Name lookups go to the scripted server on loopback, so a test sees the service records it
    // added itself.
    resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns_.port()});
    environment_.resolver = resolver;
    environment_.maker_autoconfig_host = "maker.example";
    // Routes are looked up when a request arrives, so a test can change routes_ between two calls
    // of discover(). The key uses the path without its query, which is why "/v1/autoconfig" also
    // matches a request with "?email=" behind it. A path without a route gets 404, which stands
    // for a source that knows nothing.
    web_.otherwise([this](const fake_https::Request& request) {
      std::string host = request.header("Host").value_or("");
      auto it = routes_.find(host + request.path);
      return it == routes_.end() ? fake_https::Response::text(404, "none") : it->second;
    });
  }

  // There are three outcomes: an error, a run that found nothing (an empty optional) and a hit.
  // Tests therefore check the outer value before they look at the inner one.
  std::expected<std::optional<JmapDiscovery>, ProviderError> discover() {
    return rt_.block_on(quillpost_jmap::discovery::discover_jmap("jo@example.test", environment_));
  }

  quillpost_platform::Runtime rt_;
  fake_https::FakeHttpsServer web_;
  quillpost_test_support::FakeDnsServer dns_;
  quillpost_discovery::DiscoveryEnvironment environment_;
  // The key is host and path joined, with no scheme, port or query, for example
  // "example.test/.well-known/jmap".
  std::map<std::string, fake_https::Response> routes_;
};

// A session offering the core and mail capabilities is enough to count as a hit; the later session
// with no capabilities is not.
const char* kSession = R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:mail":{}}})";

TEST_F(DiscoverJmap, TheProductFileAloneDecides) {
  routes_["autoconfig.example.test/.well-known/quillpost.json"] = fake_https::Response::json(
      200, R"({"provider":"corvane","jmap_session_url":"https://jmap.example.test/s","auth":["password"]})");
  auto found = discover();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->settings.endpoints.at("jmap_session_url"), "https://jmap.example.test/s");
  // One request in all means that a hit in the product file ends the search: no other source was
  // asked, and the session URL it names was not fetched.
  EXPECT_EQ(web_.requests().size(), 1u);
}

// The autoconfig host has two seconds to start its answer; a slow body after a prompt head is still read.
TEST_F(DiscoverJmap, TheProductFileHasTwoSecondsForItsHead) {
  const std::string file =
      R"({"provider":"corvane","jmap_session_url":"https://jmap.example.test/s","auth":["password"]})";
  struct Case {
    const char* name;
    fake_https::Response answer;
    bool hit;
  };
  fake_https::Response slow_body = fake_https::Response::json(200, "");
  // The file is cut after its first ten bytes and the pieces are sent with a delay of three
  // seconds, so the whole body can't be there within the two-second limit although the head is.
  slow_body.chunks = {file.substr(0, 10), file.substr(10)};
  slow_body.chunk_delay = std::chrono::milliseconds(3000);
  fake_https::Response slow_head = fake_https::Response::json(200, file);
  // Here the same three seconds hold back the answer itself, head included.
  slow_head.delay = std::chrono::milliseconds(3000);
  const Case cases[] = {{"body after the limit", slow_body, true},
                        {"head after the limit", slow_head, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This is the only route, so when the file is given up the remaining sources answer 404. The
    // run then ends with nothing found rather than with an error, which is why the outer value
    // must be present in both cases.
    routes_["autoconfig.example.test/.well-known/quillpost.json"] = c.answer;
    auto found = discover();
    ASSERT_TRUE(found) << found.error().display_text();
    EXPECT_EQ(found->has_value(), c.hit);
  }
}

TEST_F(DiscoverJmap, ServiceRecordsThenTheWellKnownUrl) {
  // The record's target ends in a dot, as absolute names in DNS do. The expected URL has none, so
  // the dot must go before the host is used; the label check would refuse it.
  dns_.add_srv("_jmap._tcp.example.test", {0, 0, 443, "jmap.example.test."});
  routes_["jmap.example.test/.well-known/jmap"] = fake_https::Response::json(200, kSession);
  auto found = discover();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->settings.endpoints.at("jmap_session_url"),
            "https://jmap.example.test/.well-known/jmap");
  // The session was served without a challenge, so nothing told the client how to sign in, and
  // password is assumed.
  EXPECT_EQ((*found)->needs, std::vector<std::string>{"password"});
  // A session that was really read, on a host named by a service record, counts as confirmed,
  // unlike the bare challenge in the next test.
  EXPECT_TRUE((*found)->confirmed);
}

TEST_F(DiscoverJmap, ASignInChallengeSaysWhatIsNeeded) {
  struct Case {
    std::optional<std::string> challenge;
    std::string need;
  };
  // OAuth is needed only where Bearer is the sole scheme offered. Basic beside it, or no challenge
  // at all, leads to password.
  const Case cases[] = {
      {"Bearer realm=\"x\"", "oauth"}, {"Basic realm=x, Bearer", "password"}, {std::nullopt, "password"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge.value_or("none"));
    auto answer = fake_https::Response::text(401, "sign in");
    if (c.challenge) answer.header("WWW-Authenticate", *c.challenge);
    routes_["example.test/.well-known/jmap"] = answer;
    auto found = discover();
    // A 401 is a hit: it shows that something there wants a sign-in, even though no session could
    // be read.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->needs, std::vector<std::string>{c.need});
    // A challenge at the domain's well-known path is all there is: it must not outrank other sources.
    EXPECT_FALSE((*found)->confirmed);
  }
}

TEST_F(DiscoverJmap, RedirectsAreFollowedFiveTimesAtMost) {
  // Five redirects reach the session; its URL is the last one.
  for (int i = 0; i < 5; ++i) {
    // The chain runs from .well-known/jmap to hop1 and on to hop5: i = 0 to 4 gives exactly five
    // redirects. The targets are bare paths, so each must be resolved against the URL that sent
    // it.
    routes_["example.test/" + std::string(i == 0 ? ".well-known/jmap" : "hop" + std::to_string(i))] =
        fake_https::Response::redirect(302, "/hop" + std::to_string(i + 1));
  }
  routes_["example.test/hop5"] = fake_https::Response::json(200, kSession);
  auto found = discover();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->settings.endpoints.at("jmap_session_url"), "https://example.test/hop5");

  // One more hop is one too many: that candidate fails, and the maker's 404 ends with nothing.
  routes_["example.test/hop5"] = fake_https::Response::redirect(302, "/hop6");
  routes_["example.test/hop6"] = fake_https::Response::json(200, kSession);
  auto too_far = discover();
  ASSERT_TRUE(too_far);
  EXPECT_FALSE(*too_far);
}

TEST_F(DiscoverJmap, TheMakersServiceHasTheLastWord) {
  // Everything else answers 404 here, so the maker's answer decides the result. Its 404 means
  // nothing found, but its 500 is an error.
  routes_["maker.example/v1/autoconfig"] = fake_https::Response::text(500, "down");
  auto failed = discover();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), quillpost_contracts::provider::ProviderErrorKind::Network);

  // The status decides before the body: a throttled answer with a long body is throttled, and an answer
  // that broke off is a transport failure, not a missing answer.
  fake_https::Response throttled = fake_https::Response::retry_after(503, "7");
  // One byte over the limit: if the body were read first, its size would be reported instead of
  // the throttling.
  throttled.body = std::string(quillpost_jmap::transport::kDiscoveryBodyLimit + 1, 'x');
  routes_["maker.example/v1/autoconfig"] = throttled;
  auto busy = discover();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), quillpost_contracts::provider::ProviderErrorKind::Throttled);
  fake_https::Response cut =
      fake_https::Response::json(200, R"({"provider":"corvane","jmap_session_url":"x"})");
  cut.reset_after = 4;
  routes_["maker.example/v1/autoconfig"] = cut;
  auto broken = discover();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ProviderError::network("Mail server connection failed"));

  // Only the scheme of the target is wrong. The redirect is refused with the same text as a plain
  // http endpoint in an autoconfig file.
  routes_["maker.example/v1/autoconfig"] = fake_https::Response::redirect(302, "http://maker.example/plain");
  auto plain = discover();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(),
            ProviderError::protocol("Endpoints must use HTTPS without embedded credentials or fragments"));

  routes_["maker.example/v1/autoconfig"] = fake_https::Response::json(
      200, R"({"provider":"corvane","jmap_session_url":"https://jmap.example.test/s","auth":["oauth"]})");
  auto hit = discover();
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->needs, std::vector<std::string>{"oauth"});
  bool asked_with_address = false;
  // requests() also holds those of the earlier runs in this test, so the matches are collected
  // with "or". The "@" must arrive escaped as %40.
  for (const auto& r : web_.requests())
    asked_with_address |= r.target == "/v1/autoconfig?email=jo%40example.test";
  EXPECT_TRUE(asked_with_address);

  // A session without mail is not a hit.
  routes_.erase("maker.example/v1/autoconfig");
  routes_["example.test/.well-known/jmap"] = fake_https::Response::json(200, R"({"capabilities":{}})");
  auto none = discover();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// An account added by its address: the domain's well-known URL leads to the JMAP server's session, and the
// settings found there open the account, list its folders, synchronise its Inbox and search it.
TEST_F(DiscoverJmap, AnAccountAddedByAddressThroughTheWellKnownUrlWorks) {
  // The provider made below is given nothing from environment_, so the test CA has to reach it
  // through the process environment.
  fake_https::TestCa::shared().export_to_environment();
  quillpost_jmap_test::FakeJmap jmap;
  const std::string hello = jmap.add_email("inbox", "Hello from the server");
  // FakeJmap runs a server of its own, so the redirect leaves the fixture's server. The stored
  // endpoint must be the URL where the redirect ended, not the well-known one.
  routes_["example.test/.well-known/jmap"] = fake_https::Response::redirect(307, jmap.session_url());

  auto found = discover();
  ASSERT_TRUE(found) << found.error().display_text();
  ASSERT_TRUE(*found);
  const auto& settings = (*found)->settings;
  // The account kind is the same as for an autoconfig hit, though here no file named a provider.
  EXPECT_EQ(settings.kind, quillpost_contracts::model::AccountKind::Corvane);
  EXPECT_EQ(settings.endpoints.at("jmap_session_url"), jmap.session_url());
  EXPECT_EQ((*found)->needs, std::vector<std::string>{"password"});

  const auto account = quillpost_contracts::identity::LocalId::from_row(3);
  auto provider = quillpost_jmap::make_jmap_provider(nullptr, account);
  auto probe = rt_.block_on(provider->connect(
      quillpost_contracts::support::Credentials::password("jo@example.test", "secret"), settings));
  ASSERT_TRUE(probe) << probe.error().display_text();
  EXPECT_TRUE(probe->capabilities.mail && probe->capabilities.server_search);

  auto& mail = *provider->mail();
  auto folders = rt_.block_on(mail.list_folders());
  ASSERT_TRUE(folders) << folders.error().display_text();
  // The role is an optional, so the wanted value is wrapped in one too; folders without a role
  // then simply don't match.
  auto inbox = std::ranges::find(*folders, std::optional(quillpost_contracts::model::FolderRole::Inbox),
                                 &quillpost_contracts::support::RemoteFolder::role);
  ASSERT_NE(inbox, folders->end());
  // With no earlier sync state and no limit on age, the one mail added above has to come back.
  auto changes = rt_.block_on(
      mail.sync_folder(inbox->remote, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(changes) << changes.error().display_text();
  ASSERT_EQ(changes->messages.size(), 1u);
  EXPECT_EQ(changes->messages[0].subject, "Hello from the server");

  quillpost_contracts::support::SearchQuery query;
  // Lower case against the subject's "Hello": the fake server compares text without regard to
  // case.
  query.text = "hello";
  query.limit = 10;
  auto matches = rt_.block_on(mail.search(query));
  ASSERT_TRUE(matches) << matches.error().display_text();
  ASSERT_EQ(matches->size(), 1u);
  // Search and sync must name a mail by the same remote id, or a search hit could not be matched
  // to the stored message.
  EXPECT_EQ((*matches)[0], changes->messages[0].remote);
}

}  // namespace
