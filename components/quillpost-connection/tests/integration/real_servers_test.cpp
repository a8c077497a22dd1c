// SMTP sign-in and the SMTP connection test against the real Postfix of the `mailservers` fixture.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillpost_connection/connection_test.hpp"
#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace {

namespace conn = quillpost_connection;
using conn::ConnectionType;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using namespace std::chrono_literals;

class RealServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  void SetUp() override {
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
  }

  static std::uint16_t port(const std::string& name) {
    return static_cast<std::uint16_t>(std::stoi(env_.at(name)));
  }

  static AccountSettings settings(std::map<std::string, std::string> endpoints) {
    AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Imap;
    s.email = "alice@example.test";
    s.display_name = "Alice";
    s.colour = "#0078d4";
    s.endpoints = std::move(endpoints);
    return s;
  }

  std::expected<conn::SmtpSession, ProviderError> smtp(conn::ServerAddress a, std::string user,
                                                       std::string pw) {
    return rt_.block_on(conn::connect_smtp(
        std::move(a), Credentials::password(std::move(user), std::move(pw)), conn::TrustAnchors::built_in()));
  }

  // A loopback port nothing listens on: the system turns connections to it away at once.
  static std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto p = a.local_endpoint().port();
    a.close();
    return p;
  }

  static inline std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
};

TEST_F(RealServers, SmtpSignsInWithEveryConnectionType) {
  for (const auto& a : {conn::ServerAddress{"localhost", port("SMTPS_PORT"), ConnectionType::ImplicitTls},
                        conn::ServerAddress{"localhost", port("SUBMISSION_PORT"), ConnectionType::StartTls},
                        conn::ServerAddress{"127.0.0.1", port("SMTP_NOTLS_PORT"), ConnectionType::Plain}}) {
    SCOPED_TRACE(a.port);
    auto session = smtp(a, "alice@example.test", "alice-secret");
    ASSERT_TRUE(session.has_value()) << session.error().display_text();
    EXPECT_EQ(session->is_tls(), a.connection_type != ConnectionType::Plain);
    rt_.block_on(session->quit(2s));
  }
}

TEST_F(RealServers, SmtpFailuresMapToTheirErrors) {
  struct Case {
    conn::ServerAddress address;
    const char* password;
    const char* text;
  };
  const Case cases[] = {
      {{"localhost", port("SUBMISSION_PORT"), ConnectionType::StartTls}, "wrong", "Sign in required"},
      // The server offers no STARTTLS: refused, never continued in plaintext.
      {{"127.0.0.1", port("SMTP_NOTLS_PORT"), ConnectionType::StartTls},
       "alice-secret",
       "Network unavailable: SMTP connection failed. Check the hostname, encryption support and network "
       "connection."},
      {{"127.0.0.2", port("SMTPS_PORT"), ConnectionType::ImplicitTls},
       "alice-secret",
       "TLS certificate validation failed: Check the SMTP hostname and certificate. Encryption was not "
       "disabled."},
      // Nothing listens: a connection failure like any other.
      {{"127.0.0.1", closed_port(), ConnectionType::StartTls},
       "alice-secret",
       "Network unavailable: SMTP connection failed. Check the hostname, encryption support and network "
       "connection."},
      // Implicit TLS against a STARTTLS port: the handshake fails, which is no certificate problem.
      {{"localhost", port("SUBMISSION_PORT"), ConnectionType::ImplicitTls},
       "alice-secret",
       "Network unavailable: SMTP connection failed. Check the hostname, encryption support and network "
       "connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.host + ":" + std::to_string(c.address.port));
    auto session = smtp(c.address, "alice@example.test", c.password);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().display_text(), c.text);
  }
}

TEST_F(RealServers, SmtpTestStopsAtTheFirstRefusedPassword) {
  auto r = rt_.block_on(
      conn::test_smtp(settings({{"smtp_host", "localhost:" + std::to_string(port("SUBMISSION_PORT"))}}),
                      Credentials::password("alice@example.test", "wrong"), conn::TrustAnchors::built_in()));
  // The first (implicit TLS) guess fails as a network error; STARTTLS reaches the server, which refuses.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ProviderErrorKind::Auth);
}

TEST_F(RealServers, SmtpTestOfARefusingHostEndsAtTheUnencryptedCandidate) {
  // Every encrypted guess for the host is turned away; the last guess would be unencrypted, which
  // without the allowance ends the test with the question of encryption.
  auto r = rt_.block_on(conn::test_smtp(
      settings({{"smtp_host", "127.0.0.1:" + std::to_string(closed_port())}}),
      Credentials::password("alice@example.test", "alice-secret"), conn::TrustAnchors::built_in()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ProviderErrorKind::UnencryptedConnection);
}

}  // namespace
