// The Exchange endpoint check and the Exchange source of discovery, against the fake HTTPS kit and a
// scripted name server.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "quillpost_ews/discovery.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_dns.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

namespace fake_https = quillpost_test_support::fake_https;
using quillpost_ews::discovery::is_exchange_auth_challenge;

// Covers how an Exchange endpoint is recognised and then located. The challenge rule and the URL
// and address helpers are called as plain functions; the EwsCheck fixture then puts the same rule
// behind a real HTTPS exchange by steering two host names to one local server. Discovery runs on
// that fixture too, with a scripted name server as its resolver. Server answers and name records
// have to be in place before the call that depends on them, since block_on runs that call through
// to its result.
TEST(ExchangeChallenge, OnlyA401WithAUsableScheme) {
  struct Case {
    int status;
    const char* challenges;
    bool expected;
  };
  // Both halves are needed: a 401 and a scheme from NTLM, Negotiate or Basic, in any letter case.
  // The Digest row has "basic" inside a quoted parameter, so a plain text search for scheme names
  // would accept it wrongly. In the third row NTLM follows a Basic challenge that has a parameter
  // of its own.
  const Case cases[] = {
      {401, "NTLM", true},
      {401, "Negotiate,NTLM", true},
      {401, "Basic realm=\"mail\", NTLM", true},
      {401, "ntlm", true},
      {401, "BASIC realm=x", true},
      {401, "", false},
      {401, "Bearer realm=\"x\"", false},
      {401, "Digest realm=x, nonce=\"basic\"", false},
      {200, "NTLM", false},
      {403, "Negotiate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenges);
    EXPECT_EQ(is_exchange_auth_challenge(c.status, c.challenges), c.expected);
  }
}

TEST(EwsEndpointUrl, StandardFormAndRefusals) {
  EXPECT_EQ(quillpost_ews::discovery::ews_endpoint_url("mail.example.org", 443)->href(),
            "https://mail.example.org/EWS/Exchange.asmx");
  // A port other than 443 stays in the URL, while 443 is dropped as the https default. Port 0 and
  // a host name with an underscore give an empty result instead of a URL.
  EXPECT_EQ(quillpost_ews::discovery::ews_endpoint_url("mail.example.org", 8443)->href(),
            "https://mail.example.org:8443/EWS/Exchange.asmx");
  EXPECT_FALSE(quillpost_ews::discovery::ews_endpoint_url("mail.example.org", 0));
  EXPECT_FALSE(quillpost_ews::discovery::ews_endpoint_url("mail_1.example.org", 443));
  // The domain keeps the letter case it was typed in. A leading space is not trimmed away but
  // makes the address unusable, as does an empty part before the @.
  EXPECT_EQ(quillpost_ews::discovery::email_domain("jo@Example.org"), "Example.org");
  EXPECT_FALSE(quillpost_ews::discovery::email_domain(" jo@example.org"));
  EXPECT_FALSE(quillpost_ews::discovery::email_domain("@example.org"));
}

class EwsCheck : public ::testing::Test {
 protected:
  // The body reads the ports of server_ and dns_, which works because members are built before it
  // runs. The overrides let URLs keep ports 443 and 8443 while the connection goes to whatever
  // port the local server got.
  EwsCheck()
      : server_(fake_https::FakeHttpsServer::Options{
            .hosts = {"autodiscover.example.test", "ews.example.test"}}) {
    environment_.http.ca_file = fake_https::TestCa::shared().ca_file();
    for (const char* host : {"autodiscover.example.test", "ews.example.test"}) {
      environment_.http.connect_overrides.push_back({.host = host, .port = 443, .to_port = server_.port()});
      environment_.http.connect_overrides.push_back({.host = host, .port = 8443, .to_port = server_.port()});
    }
    quillpost_net::dns::ResolverConfig resolver;
    resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns_.port()});
    environment_.resolver = resolver;
  }

  // Each call builds a new client, so no connection or state of one answer reaches the next. The
  // answer is registered again for the same path, and the latest one has to win, as one test calls
  // this many times.
  bool check(const fake_https::Response& answer) {
    server_.on("GET", "/EWS/Exchange.asmx", answer);
    auto client = quillpost_net::http::HttpClient::create(
        rt_.executor(), quillpost_ews::discovery::ews_check_options(environment_.http));
    auto url = quillpost_ews::discovery::ews_endpoint_url("autodiscover.example.test", 443);
    return rt_.block_on(quillpost_ews::discovery::probe_ews_url(*client, *url));
  }

  quillpost_platform::Runtime rt_;
  fake_https::FakeHttpsServer server_;
  quillpost_test_support::FakeDnsServer dns_;
  quillpost_discovery::DiscoveryEnvironment environment_;
};

TEST_F(EwsCheck, AnswersDecideByTheirChallenge) {
  // Adds one WWW-Authenticate field per value, so {"Negotiate", "NTLM"} arrives as two header
  // fields, not as one comma-separated list. An empty list gives a 401 with no challenge.
  auto challenge = [](std::vector<std::string> values) {
    auto r = fake_https::Response::text(401, "sign in");
    for (auto& v : values) r.header("WWW-Authenticate", v);
    return r;
  };
  EXPECT_TRUE(check(challenge({"NTLM"})));
  EXPECT_TRUE(check(challenge({"Negotiate", "NTLM"})));
  EXPECT_FALSE(check(challenge({"Bearer"})));
  EXPECT_FALSE(check(challenge({})));
  EXPECT_FALSE(check(fake_https::Response::text(200, "open")));
  EXPECT_FALSE(check(fake_https::Response::redirect(302, "https://autodiscover.example.test/login")));
  // The page sent with the challenge is not read, however large.
  auto large = fake_https::Response::text(401, std::string(3 * 1024 * 1024, 'x'));
  large.header("WWW-Authenticate", "NTLM");
  EXPECT_TRUE(check(large));
}

TEST_F(EwsCheck, DiscoveryTriesServiceRecordsThenTheAutodiscoverHost) {
  auto ntlm = fake_https::Response::text(401, "sign in").header("WWW-Authenticate", "NTLM");
  // The record's target answers on 8443; the URL keeps that port.
  dns_.add_srv("_autodiscover._tcp.example.test", {0, 0, 8443, "ews.example.test."});
  // The autodiscover host gets a 404 here, so a result can come only from the record's target. The
  // Host header is matched by its start because it carries ":8443" for a port that is not the
  // default.
  server_.otherwise([&](const fake_https::Request& request) {
    return request.header("Host").value_or("").starts_with("ews.example.test")
               ? ntlm
               : fake_https::Response::text(404, "no");
  });
  auto found = rt_.block_on(quillpost_ews::discovery::discover_ews("jo@example.test", environment_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, quillpost_contracts::model::AccountKind::ExchangeEws);
  // The record's target ends in a dot, which must not show up in the URL's host.
  EXPECT_EQ(found->endpoints.at("ews_url"), "https://ews.example.test:8443/EWS/Exchange.asmx");
  EXPECT_EQ(found->email, "jo@example.test");

  // Without a usable record only the autodiscover host is asked.
  quillpost_test_support::FakeDnsServer empty;
  quillpost_net::dns::ResolverConfig resolver;
  resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), empty.port()});
  // A target of "." says that the domain does not offer the service, so the record must be skipped
  // and not read as a host name.
  empty.add_srv("_autodiscover._tcp.example.test", {0, 0, 443, "."});
  environment_.resolver = resolver;
  // Now only the autodiscover host answers with a challenge, and the expected URL has no port
  // because the fallback uses 443.
  server_.otherwise([&](const fake_https::Request& request) {
    return request.header("Host").value_or("").starts_with("autodiscover.")
               ? ntlm
               : fake_https::Response::text(404, "no");
  });
  auto fallback = rt_.block_on(quillpost_ews::discovery::discover_ews("jo@example.test", environment_));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->endpoints.at("ews_url"), "https://autodiscover.example.test/EWS/Exchange.asmx");
}

}  // namespace
