// Discovery's endpoint probes against the real Dovecot and Postfix of the test harness: every encrypted
// endpoint type passes, and the harness's broken endpoints fail with their own texts.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quillpost_discovery/probe.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace {

using quillpost_contracts::provider::ProviderError;

// No name server or web server takes part here: the tests hand complete endpoint URLs to the
// probes. SetUp fails each test with the reason when the harness cannot be used.
class DiscoveryProbeRealServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }
  void SetUp() override {
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
  }
  static std::string endpoint(std::string_view type, std::string_view host, const std::string& port_name) {
    return std::string(type) + "://" + std::string(host) + ":" + env_.at(port_name);
  }

  quillpost_platform::Runtime rt_;
  quillpost_connection::TrustAnchors anchors_;
  static inline std::map<std::string, std::string> env_;
};

TEST_F(DiscoveryProbeRealServers, EveryEncryptedServiceOfTheHarnessPasses) {
  std::vector<std::string> good = {
      endpoint("imaps", "localhost", "IMAPS_PORT"), endpoint("imap+starttls", "localhost", "IMAP_PORT"),
      endpoint("pop3s", "localhost", "POP3S_PORT"), endpoint("pop3+starttls", "localhost", "POP3_PORT"),
      endpoint("smtps", "localhost", "SMTPS_PORT"), endpoint("smtp+starttls", "localhost", "SUBMISSION_PORT"),
  };
  std::vector<std::string> bad = {
      endpoint("imaps", "127.0.0.2", "IMAPS_PORT"),               // certificate for another name
      endpoint("imaps", "127.0.0.3", "IMAPS_PORT"),               // expired certificate
      endpoint("imap+starttls", "127.0.0.4", "IMAP_PORT"),        // STARTTLS refused
      endpoint("smtp+starttls", "localhost", "SMTP_NOTLS_PORT"),  // no STARTTLS offered
  };
  // Good and bad endpoints go into one call, which shows that a failing probe does not spoil the
  // result of the others.
  std::vector<std::string> all = good;
  all.insert(all.end(), bad.begin(), bad.end());
  auto verified = rt_.block_on(quillpost_discovery::probe::probe_endpoints(all, anchors_));
  // The result holds the endpoint texts exactly as they were passed in, and as a set it says
  // nothing about the order in which probes finished.
  EXPECT_EQ(verified, std::set<std::string>(good.begin(), good.end()));
}

// probe_endpoints returns only what passed, so the reason for a failure has to be checked through
// probe_endpoint, one endpoint at a time.
TEST_F(DiscoveryProbeRealServers, BrokenEndpointsFailWithTheirTexts) {
  struct Case {
    std::string endpoint;
    ProviderError expected;
  };
  // A certificate for another name is a TLS error, while STARTTLS refused or not offered is a
  // protocol error naming the mail protocol.
  const Case cases[] = {
      {endpoint("imaps", "127.0.0.2", "IMAPS_PORT"),
       ProviderError::tls("Check the server hostname and certificate. Encryption was not disabled.")},
      {endpoint("imap+starttls", "127.0.0.4", "IMAP_PORT"),
       ProviderError::protocol("IMAP STARTTLS is unavailable")},
      {endpoint("smtp+starttls", "localhost", "SMTP_NOTLS_PORT"),
       ProviderError::protocol("SMTP STARTTLS is unavailable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto outcome = rt_.block_on(quillpost_discovery::probe::probe_endpoint(c.endpoint, anchors_));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected);
  }
}

}  // namespace
