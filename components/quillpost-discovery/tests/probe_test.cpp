// Endpoint probes against small scripted servers on loopback: the refusals before any connection, the
// failures a server can cause before TLS, the time limit and the byte budget. The passing dialogues over
// TLS are tried against the real servers (integration tests).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillpost_discovery/probe.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

using quillpost_contracts::provider::ProviderError;

// Accepts connections on a loopback port and runs `talk` on each, on its own thread.
class LoopbackServer {
 public:
  using Talk = std::function<void(int fd)>;

  explicit LoopbackServer(Talk talk) : talk_(std::move(talk)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ++connections_;
        talkers_.emplace_back([this, client] {
          talk_(client);
          ::close(client);
        });
      }
    });
  }

  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (std::thread& t : talkers_) t.join();
  }

  std::string endpoint(std::string_view type) const {
    return std::string(type) + "://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return connections_; }
  std::uint16_t port() const { return port_; }

 private:
  Talk talk_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> talkers_;
};

// A client that has heard enough closes while the server is still talking: the write then fails with
// EPIPE rather than a signal that would end the whole test program.
void say(int fd, std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Reads one line from the client (or until it closes).
std::string hear(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Waits until the client hangs up.
void until_closed(int fd) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

class Probe : public ::testing::Test {
 protected:
  std::expected<void, ProviderError> probe(std::string endpoint) {
    return rt_.block_on(quillpost_discovery::probe::probe_endpoint(std::move(endpoint), anchors_));
  }
  std::set<std::string> probe_all(std::vector<std::string> candidates) {
    return rt_.block_on(quillpost_discovery::probe::probe_endpoints(std::move(candidates), anchors_));
  }

  quillpost_platform::Runtime rt_;
  quillpost_connection::TrustAnchors anchors_;
};

TEST_F(Probe, UnencryptedOrUnknownTypesAreRefusedWithoutConnecting) {
  LoopbackServer server([](int) {});
  for (std::string type : {"imap", "smtp", "pop3", "IMAPS", "http"}) {
    auto outcome = probe(server.endpoint(type));
    ASSERT_FALSE(outcome) << type;
    EXPECT_EQ(outcome.error(), ProviderError::protocol("Discovery requires an encrypted mail endpoint"))
        << type;
  }
  EXPECT_EQ(probe("127.0.0.1:993").error(),
            ProviderError::protocol("Discovery requires an encrypted mail endpoint"));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Probe, FailuresBeforeTlsHaveTheirOwnTexts) {
  struct Case {
    const char* name;
    const char* type;
    LoopbackServer::Talk talk;
    std::string expected;
    std::optional<ProviderError> error = std::nullopt;  // when the failure is not a Protocol one
  };
  const Case cases[] = {
      {"SMTP greeting not ready", "smtp+starttls",
       [](int fd) {
         say(fd, "421 busy\r\n");
         until_closed(fd);
       },
       "SMTP service is not ready"},
      {"SMTP without STARTTLS", "smtp+starttls",
       [](int fd) {
         say(fd, "250 hello\r\n");  // a 250 greeting is accepted as well as 220
         hear(fd);
         say(fd, "250-mx.example\r\n250 AUTH PLAIN\r\n");
         until_closed(fd);
       },
       "SMTP STARTTLS is unavailable"},
      {"SMTP refuses STARTTLS", "smtp+starttls",
       [](int fd) {
         say(fd, "220 hi\r\n");
         hear(fd);
         say(fd, "250-mx.example\r\n250 STARTTLS\r\n");
         hear(fd);
         say(fd, "454 not now\r\n");
         until_closed(fd);
       },
       "SMTP service is not ready"},
      {"IMAP refuses STARTTLS", "imap+starttls",
       [](int fd) {
         say(fd, "* OK ready\r\n");
         std::string command = hear(fd);
         say(fd, command.substr(0, command.find(' ')) + " NO not here\r\n");
         until_closed(fd);
       },
       "IMAP STARTTLS is unavailable"},
      {"IMAP closes before answering", "imap+starttls", [](int fd) { say(fd, "* OK ready\r\n"); },
       "IMAP STARTTLS is unavailable"},
      {"POP3 greeting in lower case", "pop3+starttls",
       [](int fd) {
         say(fd, "+ok ready\r\n");
         until_closed(fd);
       },
       "Invalid POP3 greeting"},
      {"POP3 refuses STLS", "pop3+starttls",
       [](int fd) {
         say(fd, "+OK\r\n");
         hear(fd);
         say(fd, "-ERR no\r\n");
         until_closed(fd);
       },
       "POP3 server does not support the requested operation"},
      {"POP3 data behind the STLS answer", "pop3+starttls",
       [](int fd) {
         say(fd, "+OK\r\n");
         hear(fd);
         say(fd, "+OK go ahead\r\n+OK injected\r\n");
         until_closed(fd);
       },
       "Unexpected POP3 data before TLS upgrade"},
      {"POP3 connection reset within the greeting",
       "pop3+starttls",
       [](int fd) {
         say(fd, "+OK rea");
         // A reset that reaches the client before its connect has completed fails the connect instead
         // (the socket's pending error is the reset): give the client time to be reading the greeting.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         const linger reset{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       {},
       ProviderError::network("POP3 connection interrupted")},
      // 8,193 bytes with the line ending: one more than a POP3 reply line may have.
      {"POP3 greeting longer than a reply line",
       "pop3+starttls",
       [](int fd) {
         say(fd, "+OK " + std::string(8187, 'x') + "\r\n");
         hear(fd);
       },
       {},
       ProviderError::too_large(8192)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.talk);
    auto outcome = probe(server.endpoint(c.type));
    ASSERT_FALSE(outcome);
    const ProviderError expected = c.error ? *c.error : ProviderError::protocol(c.expected);
    EXPECT_EQ(outcome.error().display_text(), expected.display_text());
    EXPECT_EQ(outcome.error(), expected);
  }
}

// A server that answers a handshake with plain text fails the probe as any mail connection's TLS set-up
// fails, whatever the protocol.
TEST_F(Probe, AFailedHandshakeIsTheMailTlsFailure) {
  for (std::string type : {"imaps", "pop3s", "smtps"}) {
    SCOPED_TRACE(type);
    LoopbackServer server([](int fd) {
      say(fd, "220 this is not TLS\r\n");
      until_closed(fd);
    });
    auto outcome = probe(server.endpoint(type));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ProviderError::network("Mail TLS negotiation failed"))
        << outcome.error().display_text();
  }
}

TEST_F(Probe, AServerThatTalksWithoutEndSpendsTheBudget) {
  LoopbackServer server([](int fd) {
    std::string line = "* OK " + std::string(1000, 'x') + "\r\n";
    for (int i = 0; i < 200; ++i) say(fd, line);  // 200 KB, well past the budget
    until_closed(fd);
  });
  auto outcome = probe(server.endpoint("imap+starttls"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ProviderError::protocol("IMAP STARTTLS is unavailable"));
}

// The server side of a TLS connection with a certificate of the test authority for 127.0.0.1. A client
// that has heard enough closes while the server writes: the write fails with EPIPE instead of a signal
// ending the test program (kept pending on the server's thread, which ends).
struct ServerTls {
  ServerTls() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const auto issued = quillpost_test_support::fake_https::TestCa::shared().issue({"127.0.0.1"});
    ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(issued.cert_pem.data(), static_cast<int>(issued.cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(issued.key_pem.data(), static_cast<int>(issued.key_pem.size()));
    cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    BIO_free(cert_bio);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
  }
  ~ServerTls() {
    EVP_PKEY_free(key);
    X509_free(cert);
    SSL_CTX_free(ctx);
  }
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  SSL_CTX* ctx = nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// An IMAP server over TLS on `fd`: answers the CAPABILITY command with `lines` untagged lines, each in a TLS
// record of its own, then its tagged OK.
void imaps_in_small_records(int fd, int lines, bool long_tls12_handshake = false) {
  ServerTls tls;
  SSL_CTX* ctx = tls.ctx;
  X509* cert = tls.cert;
  if (long_tls12_handshake) {
    // TLS 1.2, whose handshake travels in plain records, with the certificate sent 60 times over.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    for (int i = 0; i < 60; ++i) SSL_CTX_add1_chain_cert(ctx, cert);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const std::string greeting = "* OK ready\r\n";
    SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
    char command[256];
    if (SSL_read(ssl, command, sizeof command) > 0) {
      const std::string line = "* OK x\r\n";
      for (int i = 0; i < lines; ++i)
        if (SSL_write(ssl, line.data(), static_cast<int>(line.size())) <= 0) break;
      const std::string done = "P2 OK done\r\n";
      SSL_write(ssl, done.data(), static_cast<int>(done.size()));
      char rest[256];
      while (SSL_read(ssl, rest, sizeof rest) > 0) {
      }
    }
  }
  SSL_free(ssl);
}

// The budget counts what the connection received, TLS framing included: 48 KB of answer in 8-byte
// records take some 180 KB on the connection and spend it, where the same answer in few records passes.
TEST_F(Probe, TheBudgetCountsTheTlsRecords) {
  anchors_ = quillpost_connection::TrustAnchors::certificates(
      quillpost_test_support::fake_https::TestCa::shared().ca_pem());
  struct Case {
    int lines;
    bool passes;
  };
  for (const Case c : {Case{100, true}, Case{6000, false}}) {
    SCOPED_TRACE(c.lines);
    LoopbackServer server([&c](int fd) { imaps_in_small_records(fd, c.lines); });
    auto outcome = probe(server.endpoint("imaps"));
    if (c.passes) {
      EXPECT_TRUE(outcome) << outcome.error().display_text();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), ProviderError::protocol("Endpoint did not answer IMAP CAPABILITY"));
    }
  }
}

// Reads exactly `size` bytes; false when the peer closes first.
bool read_exactly(int fd, unsigned char* into, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const auto n = ::read(fd, into + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves `client` through a TLS 1.2 server that sends its handshake records split into records of one byte
// each (RFC 5246 6.2.1 allows any fragmentation of handshake messages): some 30 KB of handshake take
// about six times as much on the connection.
void tls12_handshake_in_one_byte_records(int client) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
  std::thread server([&] { imaps_in_small_records(pair[0], 1, true); });
  std::thread upstream([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;)
      if (::send(pair[1], buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    ::shutdown(pair[1], SHUT_WR);
  });
  bool encrypted = false;  // after the server's ChangeCipherSpec, records pass as they are
  for (unsigned char header[5]; read_exactly(pair[1], header, 5);) {
    std::vector<unsigned char> body(static_cast<std::size_t>(header[3] << 8 | header[4]));
    if (!read_exactly(pair[1], body.data(), body.size())) break;
    encrypted = encrypted || header[0] == 20;
    bool sent = true;
    if (header[0] == 22 && !encrypted) {
      for (unsigned char byte : body) {
        const unsigned char record[6] = {22, header[1], header[2], 0, 1, byte};
        sent = sent && ::send(client, record, sizeof record, MSG_NOSIGNAL) == 6;
      }
    } else {
      sent = ::send(client, header, 5, MSG_NOSIGNAL) == 5 &&
             ::send(client, body.data(), body.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(body.size());
    }
    if (!sent) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(pair[1], SHUT_RDWR);
  upstream.join();
  server.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

// The budget counts the handshake too: a server whose handshake alone spends it fails the handshake.
TEST_F(Probe, TheBudgetCountsTheHandshake) {
  anchors_ = quillpost_connection::TrustAnchors::certificates(
      quillpost_test_support::fake_https::TestCa::shared().ca_pem());
  LoopbackServer server(tls12_handshake_in_one_byte_records);
  auto outcome = probe(server.endpoint("imaps"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ProviderError::network("Mail TLS negotiation failed"))
      << outcome.error().display_text();
}

// A TLS server on `fd` that sends one record of `bytes` bytes once the handshake is done.
void tls_record_of(int fd, int bytes) {
  ServerTls tls;
  SSL_CTX_set_num_tickets(tls.ctx, 0);
  SSL* ssl = SSL_new(tls.ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const std::string record(static_cast<std::size_t>(bytes), 'x');
    SSL_write(ssl, record.data(), bytes);
    until_closed(fd);
  }
  SSL_free(ssl);
}

// The TLS layer of a budgeted connection never takes more than the budget from it: a record that does not
// fit in what is left is refused, not read whole.
TEST_F(Probe, TheBudgetIsNeverOverrun) {
  anchors_ = quillpost_connection::TrustAnchors::certificates(
      quillpost_test_support::fake_https::TestCa::shared().ca_pem());
  LoopbackServer server([](int fd) { tls_record_of(fd, 16000); });
  const quillpost_connection::ServerAddress address{"127.0.0.1", server.port(),
                                                    quillpost_connection::ConnectionType::ImplicitTls};
  constexpr std::uint64_t kBudget = 8000;
  auto read_all = [](quillpost_connection::ServerAddress address, quillpost_connection::TrustAnchors anchors)
      -> boost::asio::awaitable<std::pair<std::size_t, std::uint64_t>> {
    const quillpost_connection::TransportLimits limits{.receive_budget = kBudget};
    auto stream = co_await quillpost_connection::connect_tcp(address, limits);
    if (!stream) co_return std::pair<std::size_t, std::uint64_t>{0, 0};
    auto tls = co_await quillpost_connection::negotiate_tls(std::move(*stream), address, anchors, limits);
    if (!tls) co_return std::pair<std::size_t, std::uint64_t>{0, 0};
    std::size_t data = 0;
    std::array<std::byte, 4096> buffer{};
    for (;;) {
      auto n = co_await tls->read_some(buffer);
      if (!n || *n == 0) break;
      data += *n;
    }
    co_return std::pair<std::size_t, std::uint64_t>{data, tls->bytes_received()};
  };
  const auto [data, received] = rt_.block_on(read_all(address, anchors_));
  EXPECT_GT(received, 0u) << "the handshake did not complete";
  EXPECT_EQ(data, 0u);
  EXPECT_LE(received, kBudget);
}

TEST_F(Probe, ListsAreSortedMergedAndBounded) {
  std::atomic<bool> hold{true};
  LoopbackServer silent([&](int fd) {
    hold.wait(true);
    until_closed(fd);
  });
  EXPECT_TRUE(probe_all({}).empty());
  // Three copies of one text are one probe.
  std::string endpoint = silent.endpoint("imaps");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe_all({endpoint, endpoint, endpoint}).empty());
  EXPECT_EQ(silent.connections(), 1);
  // A server that never answers is given up after the probe's time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::vector<std::string> too_many(65, endpoint);
  EXPECT_TRUE(probe_all(too_many).empty());
  EXPECT_EQ(silent.connections(), 1);
  hold = false;
  hold.notify_all();
}

}  // namespace
