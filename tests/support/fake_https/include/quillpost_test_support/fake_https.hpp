#pragma once
// A fake HTTPS server on loopback for tests, with a throw-away certificate authority. Every fake of a
// web service (Google, Microsoft, Exchange, JMAP, the drive, the model hub) is built on it.
//
//   fake_https::TestCa::shared().export_to_environment();     // SSL_CERT_FILE names the test CA
//   fake_https::FakeHttpsServer server;                        // https://localhost:<port>
//   server.on("GET", "/.well-known/jmap", Response::json(200, R"({"apiUrl":"..."})"));
//   server.on("POST", "/token", [&](const Request& r) { return Response::text(200, r.body); });
//   ... client requests server.url("/.well-known/jmap") ...
//   EXPECT_EQ(server.requests().size(), 1u);
//
// Each server runs on its own threads (one accepting, one per connection) and answers HTTP/1.1 with
// keep-alive. Handlers run on those threads; state they share with the test needs its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_test_support::fake_https {

// A certificate authority made in memory for one test process.
class TestCa {
 public:
  enum class CertKind {
    Valid,      // issued for the requested host names, valid now
    Expired,    // the requested host names, but its validity ended yesterday
    WrongHost,  // valid now, but issued for "wrong-host.invalid" only
  };
  struct Issued {
    std::string cert_pem;
    std::string key_pem;
  };

  // The process-wide CA, made on first use. Its PEM file is removed at exit.
  static TestCa& shared();

  // A server certificate and key signed by this CA. Host names that parse as IP addresses become IP
  // subject alternative names, the others DNS names.
  Issued issue(const std::vector<std::string>& hosts, CertKind kind = CertKind::Valid) const;

  const std::string& ca_pem() const noexcept { return ca_pem_; }
  // Path of a file holding ca_pem(), for SSL_CERT_FILE or a client's CA option.
  const std::string& ca_file() const noexcept { return ca_file_; }
  // Sets SSL_CERT_FILE to ca_file(), so that clients using the default roots trust this CA only (test
  // builds read the default roots from that file; quillpost_net/tls/root_authorities.hpp).
  void export_to_environment() const;

  struct Impl;
  ~TestCa();

 private:
  TestCa();
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
  std::string ca_file_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::size_t connection = 0;  // which accepted connection carried it, counted from 1

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // Fault switches.
  std::chrono::milliseconds delay{0};  // wait before the head is sent
  // Send the head and this many body bytes, then reset the connection (TCP RST).
  std::optional<std::size_t> reset_after{};
  // Announce this Content-Length instead of the body's real size (a lying server).
  std::optional<std::uint64_t> announce_length{};
  // Send the body in chunked encoding as these pieces (body is then ignored), pausing between pieces.
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_delay{0};
  // Trailer fields sent after the last piece of a chunked body.
  std::vector<std::pair<std::string, std::string>> trailers{};
  // Write these bytes instead of an HTTP response (answers that are not HTTP).
  std::optional<std::string> raw{};
  // Close the connection after this response.
  bool close = false;

  static Response text(int status, std::string body, std::string content_type = "text/plain");
  static Response json(int status, std::string body);
  // A 3xx with a Location header.
  static Response redirect(int status, std::string location);
  // A 429 or 503 with a Retry-After header.
  static Response retry_after(int status, std::string value);
  // A 200 whose body has `bytes` bytes.
  static Response oversize(std::size_t bytes);

  Response& header(std::string name, std::string value) &;
  Response&& header(std::string name, std::string value) &&;
};

using Handler = std::function<Response(const Request&)>;

class FakeHttpsServer {
 public:
  struct Options {
    // The names the certificate is issued for; url() uses the first.
    std::vector<std::string> hosts{"localhost", "127.0.0.1"};
    TestCa::CertKind cert = TestCa::CertKind::Valid;
    // Plain HTTP instead of TLS (for loopback redirect listeners).
    bool tls = true;
    // The key-exchange groups the server accepts, as an OpenSSL group list; empty: the library's default.
    std::string groups{};
  };

  // Starts listening on 127.0.0.1 at a free port. Throws std::runtime_error when it cannot.
  FakeHttpsServer();
  explicit FakeHttpsServer(Options options);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const noexcept;
  // "https://<first host>:<port>" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;

  // A fixed answer, or a handler, for one method and path (the query is not part of the match).
  // A later registration for the same method and path replaces the earlier one.
  void on(std::string method, std::string path, Response response);
  void on(std::string method, std::string path, Handler handler);
  // The answer for requests without a registration; by default 404.
  void otherwise(Handler handler);

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const;
  void clear_requests();
  // Connections accepted so far (TLS handshake completed or not).
  std::size_t connections() const;

  // Stops accepting, cuts open connections and joins the threads. Called by the destructor.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillpost_test_support::fake_https
