// The roots a mail connection trusts: the system store, or exactly the certificates the caller gives.
// The server is the fake HTTPS kit's loopback TLS listener, whose certificate comes from a private CA
// made for this process only: no system store holds it. Only the handshake is exercised.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quillpost_connection/transport.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

namespace conn = quillpost_connection;
namespace fake = quillpost_test_support::fake_https;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;

boost::asio::awaitable<std::expected<bool, ProviderError>> handshake(std::uint16_t port,
                                                                     conn::TrustAnchors anchors) {
  conn::ServerAddress address{"127.0.0.1", port, conn::ConnectionType::ImplicitTls};
  QP_CO_LET(auto tcp, conn::connect_tcp(address));
  QP_CO_LET(auto tls, conn::negotiate_tls(std::move(tcp), address, std::move(anchors)));
  const bool encrypted = tls.is_tls();
  tls.close();
  co_return encrypted;
}

class TrustAnchorsTest : public ::testing::Test {
 protected:
  quillpost_platform::Runtime runtime;
  fake::FakeHttpsServer server;
};

TEST_F(TrustAnchorsTest, ThePrivateCaIsTrustedOnlyWhenGiven) {
  auto given = runtime.block_on(
      handshake(server.port(), conn::TrustAnchors::certificates(fake::TestCa::shared().ca_pem())));
  ASSERT_TRUE(given.has_value()) << given.error().display_text();
  EXPECT_TRUE(*given);

  // The system store does not know the private CA (unless a test exported it, which this one does not).
  if (std::getenv("SSL_CERT_FILE") == nullptr) {
    auto system = runtime.block_on(handshake(server.port(), conn::TrustAnchors::system_store()));
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(system.error().kind(), ProviderErrorKind::Tls);
  }
}

TEST_F(TrustAnchorsTest, GivenAnchorsReplaceTheSystemStoreAndMustBeReadable) {
  // A server certificate is no root: with it as the only anchor the private CA's chain is refused, even
  // though the certificate itself is the server's own.
  const auto leaf = fake::TestCa::shared().issue({"127.0.0.1"});
  auto other = runtime.block_on(handshake(server.port(), conn::TrustAnchors::certificates(leaf.cert_pem)));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), ProviderErrorKind::Tls);

  const ProviderError unavailable = ProviderError::protocol("Mail TLS configuration is unavailable");
  for (const std::string& pem :
       {std::string(), std::string("not a certificate"),
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    SCOPED_TRACE(pem);
    auto config = conn::mail_tls_config(conn::TrustAnchors::certificates(pem));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), unavailable);
  }
  EXPECT_TRUE(conn::mail_tls_config(conn::TrustAnchors::system_store()).has_value());
}

// The system store's configuration is kept for the connections that follow, and must still follow what
// the environment and the files name: another bundle named, or the bundle rewritten in place, is what
// the next handshake trusts.
TEST_F(TrustAnchorsTest, TheSystemStoreFollowsTheBundleItIsReadFrom) {
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved =
      before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qp-trust-" + std::to_string(::getpid()) + "-" + std::to_string(server.port()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::filesystem::path& path, const std::string& pem) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << pem;
  };
  const std::string ca = fake::TestCa::shared().ca_pem();
  // A server certificate is no root: a bundle of it alone trusts nothing the server shows.
  const std::string leaf = fake::TestCa::shared().issue({"127.0.0.1"}).cert_pem;
  const auto first = dir / "first.pem";
  const auto second = dir / "second.pem";
  write(first, ca);
  write(second, leaf);
  struct Step {
    const char* what;
    std::filesystem::path bundle;
    std::optional<std::string> rewrite;
    bool trusted;
  };
  const Step steps[] = {
      {"the CA's bundle", first, std::nullopt, true},
      {"the same again", first, std::nullopt, true},
      {"another bundle named", second, std::nullopt, false},
      {"the first named again", first, std::nullopt, true},
      {"the first rewritten without the CA", first, leaf + "\n", false},
      {"the first rewritten with it", first, ca, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.rewrite) write(step.bundle, *step.rewrite);
    ::setenv("SSL_CERT_FILE", step.bundle.c_str(), 1);
    auto result = runtime.block_on(handshake(server.port(), conn::TrustAnchors::system_store()));
    if (step.trusted) {
      ASSERT_TRUE(result.has_value()) << result.error().display_text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ProviderErrorKind::Tls);
    }
  }
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
