// The roots a mail connection trusts: the program's built-in list, or exactly the certificates the caller
// gives. The server is the fake HTTPS kit's loopback TLS listener, whose certificate comes from a private CA
// made for this process only: the built-in list does not hold it. Only the handshake is exercised.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_connection/transport.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/tls/root_authorities.hpp"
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

std::string fmt_hex(unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 0xf]};
}

class TrustAnchorsTest : public ::testing::Test {
 protected:
  quillpost_platform::Runtime runtime;
  fake::FakeHttpsServer server;
};

TEST_F(TrustAnchorsTest, GivenAnchorsReplaceTheBuiltInListAndMustBeReadable) {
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
  EXPECT_TRUE(conn::mail_tls_config(conn::TrustAnchors::built_in()).has_value());
}

std::unique_ptr<X509, decltype(&X509_free)> parse(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {cert, &X509_free};
}

std::string sha256_hex(X509* cert) {
  unsigned char digest[32];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt_hex(digest[i]);
  return hex;
}

// The roots the operating system's store would give a program that read it (SSL_CERT_FILE, SSL_CERT_DIR),
// put back when the test ends.
class SystemStoreEnvironment {
 public:
  SystemStoreEnvironment() {
    for (auto& [name, value] : saved_) {
      if (const char* v = std::getenv(name)) value = v;
    }
  }
  ~SystemStoreEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  SystemStoreEnvironment(const SystemStoreEnvironment&) = delete;
  SystemStoreEnvironment& operator=(const SystemStoreEnvironment&) = delete;

 private:
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"SSL_CERT_FILE", {}},
                                                                  {"SSL_CERT_DIR", {}}};
};

// The compiled-in list: the Mozilla program's server roots, each a readable certificate, with the one
// root the program constrains to its nation's names.
TEST(BuiltInRootsTest, HoldTheRootProgramsServerRootsWithTheirImposedConstraints) {
  const auto roots = quillpost_net::tls::built_in_root_certificates();
  ASSERT_GT(roots.size(), 100U);
  std::vector<std::string> fingerprints;
  int constrained = 0;
  for (std::string_view pem : roots) {
    auto cert = parse(pem);
    ASSERT_NE(cert, nullptr) << pem.substr(0, 80);
    fingerprints.push_back(sha256_hex(cert.get()));
    if (!quillpost_net::tls::imposed_name_constraints(cert.get()).empty()) ++constrained;
  }
  EXPECT_EQ(constrained, 1);
  struct Known {
    const char* name;
    const char* sha256;
  };
  for (const Known& known : {
           Known{"ISRG Root X1", "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6"},
           Known{"TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1",
                 "46edc3689046d53a453fb3104ab80dcaec658b2660ea1629dd7e867990648716"},
       }) {
    SCOPED_TRACE(known.name);
    EXPECT_NE(std::ranges::find(fingerprints, known.sha256), fingerprints.end());
  }

  // The constrained root vouches for names under .tr and for nothing else.
  std::unique_ptr<X509, decltype(&X509_free)> tubitak{nullptr, &X509_free};
  for (std::string_view pem : roots) {
    auto cert = parse(pem);
    if (sha256_hex(cert.get()) == "46edc3689046d53a453fb3104ab80dcaec658b2660ea1629dd7e867990648716") {
      tubitak = std::move(cert);
    }
  }
  ASSERT_NE(tubitak, nullptr);
  struct Row {
    const char* host;
    bool permitted;
  };
  for (const Row& row : {Row{"mail.example.tr", true}, Row{"e-devlet.gov.tr", true},
                         Row{"mail.example.test", false}, Row{"mail.exampletr", false}}) {
    SCOPED_TRACE(row.host);
    auto leaf = parse(fake::TestCa::shared().issue({row.host}).cert_pem);
    EXPECT_EQ(quillpost_net::tls::check_imposed_constraints(tubitak.get(), leaf.get(), true) == X509_V_OK,
              row.permitted);
  }
}

// A server whose chain ends in an authority outside the built-in list is refused, also when the
// operating system's store trusts that authority, by mail connections and the HTTP client alike; given
// as the caller's anchors, the same authority is trusted.
TEST_F(TrustAnchorsTest, AnAuthorityOutsideTheBuiltInListIsTrustedOnlyWhenGiven) {
  SystemStoreEnvironment restore;
  // The system store made to hold the test CA: a hashed directory, as OpenSSL reads SSL_CERT_DIR.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qp-roots-" + std::to_string(::getpid()) + "-" + std::to_string(server.port()));
  std::filesystem::create_directories(dir);
  const std::string ca_pem = fake::TestCa::shared().ca_pem();
  auto ca = parse(ca_pem);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca.get()));
  std::ofstream(dir / hash, std::ios::binary) << ca_pem;
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  {
    // The row below means something only if the system store does trust the server.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> system{X509_STORE_new(), &X509_STORE_free};
    ASSERT_EQ(X509_STORE_set_default_paths(system.get()), 1);
    auto leaf = parse(fake::TestCa::shared().issue({"127.0.0.1"}).cert_pem);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx{X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free};
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), system.get(), leaf.get(), nullptr), 1);
    ASSERT_EQ(X509_verify_cert(ctx.get()), 1) << "the system store does not hold the test CA";
  }

  struct Row {
    const char* what;
    conn::TrustAnchors anchors;
    bool trusted;
  };
  const Row rows[] = {
      {"the built-in list", conn::TrustAnchors::built_in(), false},
      {"the test CA given", conn::TrustAnchors::certificates(ca_pem), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto result = runtime.block_on(handshake(server.port(), row.anchors));
    if (row.trusted) {
      ASSERT_TRUE(result.has_value()) << result.error().display_text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(
          result.error(),
          ProviderError::tls("Check the server hostname and certificate. Encryption was not disabled."));
    }
  }

  namespace http = quillpost_net::http;
  auto send = [&](http::HttpClientOptions options) {
    auto client = http::HttpClient::create(runtime.executor(), std::move(options));
    EXPECT_TRUE(client.has_value());
    http::HttpRequest request;
    request.url = server.url();
    return runtime.block_on((*client)->send(std::move(request)));
  };
  auto refused = send({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, http::HttpErrorKind::Tls) << refused.error().detail;
  http::HttpClientOptions given;
  given.ca_file = fake::TestCa::shared().ca_file();
  auto answered = send(given);
  EXPECT_TRUE(answered.has_value()) << answered.error().detail;
  std::filesystem::remove_all(dir);
}

}  // namespace
