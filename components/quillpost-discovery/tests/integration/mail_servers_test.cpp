// Mail-server discovery end to end: service records from a scripted name server and autoconfiguration
// documents from the fake HTTPS kit point at the harness's real Dovecot and Postfix, which the probes
// then confirm.

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/ip/address.hpp>

#include "quillpost_discovery/mail_servers.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_dns.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace {

using quillpost_contracts::model::AccountKind;
using quillpost_test_support::FakeDnsServer;
namespace fake_https = quillpost_test_support::fake_https;

// Discovery runs whole here, with only its surroundings replaced: DNS queries go to dns_, HTTPS to
// the two example.test hosts goes to web_, and the probes connect to the harness's mail servers. A
// test scripts dns_ and web_, calls discover and compares the finding with the ports in env_.
class DiscoverMailServers : public ::testing::Test {
 protected:
  // Read once for the suite into the static env_, which SetUp, port and the tests then share.
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  DiscoverMailServers()
      : web_(fake_https::FakeHttpsServer::Options{.hosts = {"autoconfig.example.test", "example.test"}}) {
    quillpost_net::dns::ResolverConfig resolver;
    resolver.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), dns_.port()});
    environment_.resolver = resolver;
    // The fake HTTPS server's certificates come from the test authority, which the client has to
    // be told to trust.
    environment_.http.ca_file = fake_https::TestCa::shared().ca_file();
    for (const char* host : {"autoconfig.example.test", "example.test"}) {
      // The client still asks for the host on port 443, but the connection goes to the port web_
      // listens on. The hosts are the two that web_ was created with.
      environment_.http.connect_overrides.push_back({.host = host, .port = 443, .to_port = web_.port()});
    }
    // A path that no test has scripted answers 404, so having no autoconfiguration document is the
    // starting state.
    web_.otherwise([](const fake_https::Request&) { return fake_https::Response::text(404, "none"); });
  }

  // An empty text means the harness can be used. Otherwise the fatal failure here keeps GoogleTest
  // from running the test body and shows the reason.
  void SetUp() override {
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
  }

  // A name missing from env_ or a value that is not a number throws, so the test fails instead of
  // going on with port 0.
  static std::uint16_t port(const std::string& name) {
    return static_cast<std::uint16_t>(std::stoi(env_.at(name)));
  }

  std::optional<quillpost_discovery::MailServerFinding> discover(std::string email) {
    return rt_.block_on(quillpost_discovery::discover_mail_servers(std::move(email), environment_));
  }

  quillpost_platform::Runtime rt_;
  FakeDnsServer dns_;
  fake_https::FakeHttpsServer web_;
  quillpost_discovery::DiscoveryEnvironment environment_;
  static inline std::map<std::string, std::string> env_;
};

TEST_F(DiscoverMailServers, ServiceRecordsConfirmedByProbes) {
  // The harness's own ports are published, so the URLs below can only be right if discovery takes
  // the port from the record. The final dot of the target does not reach the URL.
  dns_.add_srv("_imaps._tcp.example.test", {0, 0, port("IMAPS_PORT"), "localhost."});
  dns_.add_srv("_submission._tcp.example.test", {0, 0, port("SUBMISSION_PORT"), "localhost."});
  auto found = discover("  alice@example.test");  // white space around the address is not part of it
  ASSERT_TRUE(found);
  EXPECT_EQ(found->settings.kind, AccountKind::Imap);
  EXPECT_EQ(found->settings.email, "alice@example.test");
  EXPECT_EQ(found->settings.endpoints.at("imap_url"), "imaps://localhost:" + env_.at("IMAPS_PORT"));
  EXPECT_EQ(found->settings.endpoints.at("smtp_url"),
            "smtp+starttls://localhost:" + env_.at("SUBMISSION_PORT"));
  EXPECT_EQ(found->suggested_username, "alice@example.test");
}

TEST_F(DiscoverMailServers, ASecondPublishedTargetWhenThePreferredOneIsDown) {
  // The preferred IMAP target has the wrong certificate for its name; the second one answers.
  dns_.add_srv("_imaps._tcp.example.test", {0, 0, port("IMAPS_PORT"), "127-0-0-2.invalid."});
  dns_.add_srv("_imaps._tcp.example.test", {10, 0, port("IMAPS_PORT"), "localhost."});
  // A POP3 server that works is published as well. The result must still be IMAP: the second IMAP
  // target, at priority 10, is preferred to changing the protocol.
  dns_.add_srv("_pop3s._tcp.example.test", {0, 0, port("POP3S_PORT"), "localhost."});
  dns_.add_srv("_submissions._tcp.example.test", {0, 0, port("SMTPS_PORT"), "localhost."});
  auto found = discover("alice@example.test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->settings.kind, AccountKind::Imap);
  EXPECT_EQ(found->settings.endpoints.at("imap_url"), "imaps://localhost:" + env_.at("IMAPS_PORT"));
  EXPECT_EQ(found->settings.endpoints.at("smtp_url"), "smtps://localhost:" + env_.at("SMTPS_PORT"));
}

TEST_F(DiscoverMailServers, TheAutoconfigurationDocumentWhenNoRecordsLead) {
  // IMAP published without any submission record: nothing from the records alone.
  dns_.add_srv("_imaps._tcp.example.test", {0, 0, port("IMAPS_PORT"), "localhost."});
  // The document offers POP3 while the records offer IMAP, so a Pop3 result can only have come
  // from the document.
  std::string document =
      "<clientConfig><emailProvider id=\"example.test\">"
      "<incomingServer type=\"pop3\"><hostname>localhost</hostname><port>" +
      env_.at("POP3S_PORT") +
      "</port><socketType>SSL</socketType><username>%EMAILLOCALPART%</username></incomingServer>"
      "<outgoingServer type=\"smtp\"><hostname>localhost</hostname><port>" +
      env_.at("SUBMISSION_PORT") +
      "</port><socketType>STARTTLS</socketType><username>%EMAILLOCALPART%</username>"
      "</outgoingServer></emailProvider></clientConfig>";
  web_.on("GET", "/.well-known/autoconfig/mail/config-v1.1.xml",
          fake_https::Response::text(200, document, "text/xml"));
  auto found = discover("alice@example.test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->settings.kind, AccountKind::Pop3);
  EXPECT_EQ(found->settings.endpoints.at("pop3_url"), "pop3s://localhost:" + env_.at("POP3S_PORT"));
  // The placeholder %EMAILLOCALPART% stands for the part before the @. Settings found through
  // service records suggest the full address instead, as the first test shows.
  EXPECT_EQ(found->suggested_username, "alice");
}

TEST_F(DiscoverMailServers, NothingWithoutADomainOrAnswers) {
  // The two dots leave an empty label, so there is no valid domain to ask about.
  EXPECT_FALSE(discover("alice@example..test"));
  // Checked before the second call, so that it speaks for the malformed address alone: that one is
  // turned down without a single web request.
  EXPECT_TRUE(web_.requests().empty());
  // No records, no document, and guessed hosts of a domain nobody serves.
  EXPECT_FALSE(discover("alice@nowhere.invalid"));
}

}  // namespace
