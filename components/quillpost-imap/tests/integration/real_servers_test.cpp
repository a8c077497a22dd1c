// Sign-in, TLS and account checks against the real Dovecot and Postfix of tests/servers (CTest fixture
// "mailservers"). The test CA is trusted through SSL_CERT_FILE only; verification is never switched off.

#include <gtest/gtest.h>
#include "quillpost_test_support/mail_servers.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "quillpost_connection/connection_test.hpp"
#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

namespace conn = quillpost_connection;
using conn::ConnectionType;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using namespace std::chrono_literals;

// Fixture for the whole suite. The server environment is shared: it is read once into a static
// map. The rest is per test, because GoogleTest builds a new fixture object for each test. The
// helpers return std::expected, so a refused sign-in is a value a test can inspect, not an
// exception.
class RealServers : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite and before any fixture object
  // exists, which is why it is static and can only fill static state.
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  // The helper returns a reason, and an empty string means the servers can be used. A fatal
  // failure in SetUp makes GoogleTest skip the test body, so with the servers down each test fails
  // with that reason instead of with misleading connection errors.
  void SetUp() override {
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
  }

  // Takes the name of an environment entry, not a number. A missing name makes at() throw, and
  // text that does not start with a number makes stoi throw; GoogleTest reports either as a failed
  // test. The cast keeps the low 16 bits, so entries must lie within 0 to 65535.
  static std::uint16_t port(const std::string& name) {
    return static_cast<std::uint16_t>(std::stoi(env_.at(name)));
  }

  // The initialiser is positional, and several neighbours share a type: swapping two strings, or
  // the two connection types, would still compile. The caller's type goes last; the StartTls
  // before it is a fixed filler, as are "localhost" and 0.
  static quillpost_imap::ImapConnectionParams imap_params(std::string host, std::uint16_t port,
                                                          ConnectionType type, std::string user,
                                                          std::string password) {
    return {std::move(user),
            std::move(password),
            std::move(host),
            "localhost",
            port,
            0,
            ConnectionType::StartTls,
            type};
  }

  // Only the endpoints vary between tests. The email must stay alice's, since the tests that use
  // these settings sign in as her.
  static AccountSettings settings(std::map<std::string, std::string> endpoints) {
    AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Imap;
    s.email = "alice@example.test";
    s.display_name = "Alice";
    s.colour = "#0078d4";
    s.endpoints = std::move(endpoints);
    return s;
  }

  // Blocks the test thread until sign-in has succeeded or failed. The session it returns is used
  // with rt_ again for later commands, so it has to be a local of the test body, which is
  // destroyed before the fixture and its runtime.
  std::expected<quillpost_imap::ImapSession, ProviderError> sign_in(quillpost_imap::ImapConnectionParams p) {
    return rt_.block_on(quillpost_imap::establish_session(std::move(p), conn::TrustAnchors::built_in()));
  }

  // The SMTP counterpart of sign_in: same runtime, same trust anchors. The address carries host,
  // port and connection type together.
  std::expected<conn::SmtpSession, ProviderError> smtp(conn::ServerAddress a, std::string user,
                                                       std::string pw) {
    return rt_.block_on(conn::connect_smtp(
        std::move(a), Credentials::password(std::move(user), std::move(pw)), conn::TrustAnchors::built_in()));
  }

  // Written by SetUpTestSuite and only read afterwards, through port() and SetUp.
  static inline std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
};

TEST_F(RealServers, ImapSignsInWithEveryConnectionType) {
  struct Case {
    const char* host;
    // Key into env_, resolved by port() inside the loop.
    const char* port;
    ConnectionType type;
  };
  for (const Case& c : {Case{"localhost", "IMAPS_PORT", ConnectionType::ImplicitTls},
                        Case{"localhost", "IMAP_PORT", ConnectionType::StartTls},
                        Case{"127.0.0.1", "IMAPS_PORT", ConnectionType::ImplicitTls},
                        Case{"127.0.0.1", "IMAP_PORT", ConnectionType::Plain}}) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    auto session = sign_in(imap_params(c.host, port(c.port), c.type, "alice@example.test", "alice-secret"));
    // The streamed message is evaluated only when the assertion fails. That matters because
    // error() may be called only on a result without a value. A failed ASSERT also leaves the
    // whole test, so the remaining cases do not run.
    ASSERT_TRUE(session.has_value()) << session.error().display_text();
    EXPECT_EQ(session->state(), quillpost_imap::SessionState::Authenticated);
    // StartTls has to report true here: the connection begins in plaintext, but by the time the
    // session is authenticated it must have been upgraded.
    EXPECT_EQ(session->is_tls(), c.type != ConnectionType::Plain);
    auto caps = rt_.block_on(session->capability(8s));
    ASSERT_TRUE(caps.has_value());
    EXPECT_NE(std::find(caps->begin(), caps->end(), "UIDPLUS"), caps->end());
    rt_.block_on(session->logout(2s));
  }
}

TEST_F(RealServers, ImapSignInOutcomesForCredentials) {
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  };
  // A wrong password and an unknown user must give the same error. The escapes spell UTF-8 bytes,
  // for example C3 BC for ü. A hex escape swallows every hex digit after it, so a letter from a to
  // f directly behind one would change the byte. The last password is pa"ss\word, holding the two
  // characters that an IMAP quoted string must escape.
  for (const Case& c :
       {Case{"alice@example.test", "wrong", false}, Case{"nobody@example.test", "alice-secret", false},
        Case{"j\xc3\xbcrgen@example.test",
             "p\xc3\xa4sswö"
             "rd-\xc3\xbc",
             true},  // sent as literals
        Case{"quote@example.test", "pa\"ss\\word", true}}) {
    SCOPED_TRACE(c.user);
    auto session = sign_in(
        imap_params("localhost", port("IMAPS_PORT"), ConnectionType::ImplicitTls, c.user, c.password));
    if (c.ok) {
      EXPECT_TRUE(session.has_value()) << session.error().display_text();
    } else {
      ASSERT_FALSE(session.has_value());
      // Compares the complete error value, so a network error, or another authentication error,
      // would fail here.
      EXPECT_EQ(session.error(),
                ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired));
    }
  }
}

TEST_F(RealServers, ImapRefusesCertificatesThatDoNotValidate) {
  // 127.0.0.2 presents the certificate of "localhost"/127.0.0.1; 127.0.0.3 one that expired in 2020.
  // Whatever the verifier refused, the text is the one certificate failure.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.2",
       "TLS certificate validation failed: Check the server hostname and certificate. Encryption was not "
       "disabled."},
      {"127.0.0.3",
       "TLS certificate validation failed: Check the server hostname and certificate. Encryption was not "
       "disabled."},
  };
  for (const auto& [host, text] : cases) {
    SCOPED_TRACE(host);
    // User, password and port are the ones that succeed on localhost, which leaves the certificate
    // as the reason for the refusal.
    auto session = sign_in(imap_params(host, port("IMAPS_PORT"), ConnectionType::ImplicitTls,
                                       "alice@example.test", "alice-secret"));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().display_text(), text);
  }
}

// Asks for STARTTLS from a server that does not offer it. The result must be an error without a
// session, and its text differs from the general sign-in failure, so the two causes stay
// distinguishable.
TEST_F(RealServers, ImapStartTlsRefusedByTheServerIsNeverUsedInPlaintext) {
  auto session = sign_in(imap_params("127.0.0.4", port("IMAP_PORT"), ConnectionType::StartTls,
                                     "alice@example.test", "alice-secret"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().display_text(), "Network unavailable: IMAP STARTTLS is unavailable");
}

TEST_F(RealServers, ImapServerClosingMidCommandIsANetworkFailure) {
  // Dovecot's login process answers an oversized LOGIN argument with BYE and closes the connection.
  auto session = sign_in(imap_params("localhost", port("IMAPS_PORT"), ConnectionType::ImplicitTls,
                                     std::string(200'000, 'a'), "alice-secret"));
  ASSERT_FALSE(session.has_value());
  // The user name is 200,000 bytes long. A connection lost during sign-in must not be reported as
  // bad credentials, or the user would be asked for a new password without need.
  EXPECT_EQ(session.error().display_text(),
            "Network unavailable: IMAP sign-in could not be completed. Check server and network settings.");
}

TEST_F(RealServers, ConnectionRefusedIsReportedAsUnreachable) {
  // Port 1 has no listener, so the attempt ends before any credentials are sent and the password
  // "x" plays no part.
  auto session = sign_in(imap_params("127.0.0.1", 1, ConnectionType::ImplicitTls, "alice@example.test", "x"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().display_text(),
            "Network unavailable: Mail server could not be reached. Check the hostname and your network "
            "connection.");
}

TEST_F(RealServers, MessageSentByOneUserArrivesInTheOthersInbox) {
  std::mt19937_64 rng(std::random_device{}());
  // The random number makes the subject unique to this run, so a message left in bob's Inbox by an
  // earlier run cannot satisfy the search below.
  const std::string subject = "quillpost-test-" + std::to_string(rng());
  auto session = smtp({"localhost", port("SUBMISSION_PORT"), ConnectionType::StartTls}, "alice@example.test",
                      "alice-secret");
  ASSERT_TRUE(session.has_value()) << session.error().display_text();
  // SMTP fixes this order: sender, recipient, then DATA. The server answers DATA with 354, an
  // intermediate code, so positive() has to accept that as well as the 2xx replies.
  for (const std::string& line : {std::string("MAIL FROM:<alice@example.test>"),
                                  std::string("RCPT TO:<bob@example.test>"), std::string("DATA")}) {
    auto reply = rt_.block_on(session->command(line));
    ASSERT_TRUE(reply.has_value()) << line;
    EXPECT_TRUE(reply->positive()) << line << " " << reply->code;
  }
  // The empty line separates headers from body, and the line holding a single dot ends the
  // message. The server replies only after that dot, so the reply is read in a separate step.
  ASSERT_TRUE(rt_.block_on(session->send_raw("From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " +
                                             subject + "\r\n\r\nHello Bob.\r\n.\r\n"))
                  .has_value());
  auto accepted = rt_.block_on(session->read_reply());
  ASSERT_TRUE(accepted.has_value());
  // 250 means the server has accepted the message, not that it is in the mailbox yet.
  EXPECT_EQ(accepted->code, 250);
  rt_.block_on(session->quit(2s));

  // Delivery is asynchronous (queue, then LMTP): look for the message a bounded number of times.
  bool found = false;
  // If the message never arrives, the pauses alone add up to 100 times 100 ms, about 10 seconds,
  // plus the time for the sign-ins. Each round opens a new session and selects the mailbox again,
  // so it sees the current contents.
  for (int attempt = 0; attempt < 100 && !found; ++attempt) {
    auto bob = sign_in(imap_params("localhost", port("IMAPS_PORT"), ConnectionType::ImplicitTls,
                                   "bob@example.test", "bob-secret"));
    ASSERT_TRUE(bob.has_value()) << bob.error().display_text();
    // IMAP permits SEARCH only once a mailbox is selected.
    quillpost_imap::wire::Command select("SELECT");
    select.astring("INBOX");
    ASSERT_TRUE(rt_.block_on(bob->run(std::move(select), 8s)).has_value());
    quillpost_imap::wire::Command search("UID SEARCH HEADER SUBJECT");
    search.astring(subject);
    auto result = rt_.block_on(bob->run(std::move(search), 8s));
    ASSERT_TRUE(result.has_value());
    // A search without matches can still produce an untagged SEARCH response with no numbers, so
    // the keyword alone proves nothing; "SEARCH 7" counts, a bare "SEARCH" does not.
    for (const auto& u : result->untagged) found = found || (u.keyword == "SEARCH" && !u.data.empty());
    rt_.block_on(bob->logout(2s));
    if (!found) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(found) << "message " << subject << " never reached bob's Inbox";
}

TEST_F(RealServers, ProviderConnectStoresParametersAndReportsMove) {
  quillpost_imap::ImapProvider provider;
  auto s = settings({{"imap_url", "imaps://localhost:" + std::to_string(port("IMAPS_PORT"))},
                     {"smtp_url", "smtp+starttls://localhost:" + std::to_string(port("SUBMISSION_PORT"))}});
  auto probe = rt_.block_on(provider.connect(Credentials::password("alice@example.test", "alice-secret"), s));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  EXPECT_TRUE(probe->capabilities.move_within_account);
  // The two answers differ on purpose: the probe describes the account just connected, while the
  // provider's own capabilities still say false after a successful connect.
  EXPECT_FALSE(rt_.block_on(provider.capabilities()).move_within_account);
  ASSERT_EQ(probe->identities.size(), 1u);
  EXPECT_EQ(probe->identities[0].email, "alice@example.test");
  EXPECT_TRUE(probe->identities[0].is_default);
  auto stored = quillpost_imap::load_connection_params(provider);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->imap_port, port("IMAPS_PORT"));
  // Derived from the smtp+starttls scheme of the URL; the settings have no separate field for it.
  EXPECT_EQ(stored->smtp_connection_type, ConnectionType::StartTls);
  // Receives nothing but the provider, so what connect left there has to be enough to sign in
  // again.
  auto session = rt_.block_on(quillpost_imap::open_session(&provider));
  EXPECT_TRUE(session.has_value());

  // A failed connect keeps the parameters stored before.
  auto failed = rt_.block_on(provider.connect(Credentials::password("alice@example.test", "wrong"), s));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ProviderErrorKind::Auth);
  // stored was read before the failed attempt, so equality shows that neither the wrong password
  // nor any other field was written.
  EXPECT_EQ(quillpost_imap::load_connection_params(provider), stored);
}

TEST_F(RealServers, VerifySettingsFindsTheWorkingEndpoints) {
  quillpost_imap::ImapProvider provider;
  // Host settings with explicit ports: IMAP works on the first candidate (implicit TLS); for SMTP the
  // implicit-TLS guess fails against the submission port and STARTTLS on the same port works.
  auto s = settings({{"imap_host", "localhost:" + std::to_string(port("IMAPS_PORT"))},
                     {"smtp_host", "localhost:" + std::to_string(port("SUBMISSION_PORT"))},
                     {"allow_unencrypted", "true"}});
  auto verified =
      rt_.block_on(provider.verify_settings(Credentials::password("alice@example.test", "alice-secret"), s));
  ASSERT_TRUE(verified.has_value()) << verified.error().display_text();
  // The maps must match exactly. The result therefore holds full URLs for the two endpoints, and
  // the imap_host, smtp_host and allow_unencrypted entries of the input must be gone. Although
  // unencrypted connections were allowed, both endpoints come out encrypted.
  const std::map<std::string, std::string> expected{
      {"imap_url", "imaps://localhost:" + std::to_string(port("IMAPS_PORT"))},
      {"smtp_url", "smtp+starttls://localhost:" + std::to_string(port("SUBMISSION_PORT"))}};
  EXPECT_EQ(verified->endpoints, expected);
  EXPECT_EQ(verified->email, s.email);
  // Submissions use the SMTP endpoint that worked, not the first guess.
  auto stored = quillpost_imap::load_connection_params(provider);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->smtp_connection_type, ConnectionType::StartTls);
  EXPECT_EQ(stored->smtp_port, port("SUBMISSION_PORT"));
}

TEST_F(RealServers, ConnectionTestsReportWhatStoppedThem) {
  quillpost_imap::ImapProvider provider;
  const auto creds = Credentials::password("alice@example.test", "alice-secret");
  struct Case {
    std::map<std::string, std::string> endpoints;
    const char* text;
  };
  // The table calls port(), so it is built at run time from env_. The first two rows differ only
  // in allow_unencrypted, which isolates its effect on the message. Rows with an imap_url pin the
  // incoming side, so the failure must come from the outgoing side: unreachable in one, absent in
  // the other.
  const Case cases[] = {
      // Nothing listens: the encrypted candidates fail, and the unencrypted one ends the test without the
      // allowance.
      {{{"imap_host", "127.0.0.1:1"}, {"smtp_host", "localhost"}},
       "Could not connect securely to incoming mail. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      // With the allowance every candidate is tried; the last failure is reported.
      {{{"imap_host", "127.0.0.1:1"}, {"smtp_host", "localhost"}, {"allow_unencrypted", "true"}},
       "Network unavailable: Mail server could not be reached. Check the hostname and your network "
       "connection."},
      // A certificate for another name ends the test at once.
      {{{"imap_host", "127.0.0.2:" + std::to_string(port("IMAPS_PORT"))}, {"smtp_host", "localhost"}},
       "TLS certificate validation failed: Check the server hostname and certificate. Encryption was not "
       "disabled."},
      // The incoming server works; no encrypted SMTP candidate was reached.
      {{{"imap_url", "imaps://localhost:" + std::to_string(port("IMAPS_PORT"))},
        {"smtp_host", "127.0.0.1:1"}},
       "Could not connect securely to SMTP. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {{{"imap_url", "imaps://localhost:" + std::to_string(port("IMAPS_PORT"))}},
       "Invalid data or provider response: Enter both incoming and outgoing server hostnames"},
  };
  // One provider serves all rows, so no row may depend on a fresh one. The expected texts are all
  // different, which lets them double as trace labels.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = rt_.block_on(provider.verify_settings(creds, settings(c.endpoints)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display_text(), c.text);
  }
}

}  // namespace
