/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, with blocking
 * calls throughout. A connection thread does the TLS handshake if enabled, then loops: parse a
 * request, record it, run the matching handler, write the response along with any fault it asks
 * for. The constructor sets up certificate and port before the accept thread starts, and stop()
 * wakes and joins every thread before the shared state goes away. One mutex guards what the test
 * and these threads share, and it is not held while a handler runs.
 */
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_test_support::fake_https {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Changes ASCII letters only and does not depend on the locale, which is enough for header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Codes not listed, 304 among them, still get a phrase, so the status line keeps its usual
      // three parts.
      return "Status";
  }
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  // An absent header gives nullopt, which callers can tell from a header sent with an empty value.
  return std::nullopt;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Response Response::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response Response::retry_after(int status, std::string value) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Retry-After", std::move(value));
  return r;
}

Response Response::oversize(std::size_t bytes) {
  Response r;
  // The whole body is built in memory, so `bytes` is also what the response costs this process,
  // again for each copy.
  r.body.assign(bytes, 'x');
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  return r;
}

// Appends without replacing, so adding the same name twice sends two header lines. This overload
// serves named responses; the one below lets a temporary be extended and then moved on, as in
// Response::text(200, "x").header("A", "b").
Response& Response::header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response&& Response::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// State shared by the server object and its threads. `options`, `tls` and `port` are set before
// the accept thread starts and not changed afterwards, so they are read without a lock.
struct FakeHttpsServer::Impl {
  Options options;
  // Must be declared before the acceptor, which is constructed from it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  // Guards the members declared below it, apart from the condition variable.
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback = [](const Request&) { return Response::text(404, "not found"); };
  std::vector<Request> recorded;
  std::size_t accepted = 0;
  // Finished threads stay here until stop() joins them.
  std::vector<std::thread> connection_threads;
  // Sockets still in use, kept so that stop() can shut them down and wake threads blocked on them.
  std::vector<int> open_fds;

  // Sleeps unless stop() comes first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value: a full wait gives true here, a stop gives false. If
    // stopping is already set, it returns at once.
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  Response answer(const Request& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      // Recorded before the handler runs, so once a client has its answer, requests() already
      // contains the request.
      recorded.push_back(req);
      auto it = routes.find({req.method, req.path});
      // The handler is copied so that it can run after the lock is released. It may then call on()
      // or requests() without deadlocking, and a slow one does not hold up other connections.
      h = it != routes.end() ? it->second : fallback;
    }
    return h(req);
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      // Taken after accept() returns, as holding it while blocked would stall the rest. From here
      // to the end of the pass the stop check and the registration are one step: either stop()
      // finds this descriptor in the list, or this loop sees stopping.
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      // Small answers leave in one go, not held back waiting for an acknowledgement.
      sock.set_option(tcp::no_delay(true), ec);
      // Incremented before use, so the first connection is number 1.
      std::size_t index = ++accepted;
      open_fds.push_back(sock.native_handle());
      connection_threads.emplace_back(
          [this, s = std::move(sock), index]() mutable { serve(std::move(s), index); });
    }
  }

  void serve(tcp::socket sock, std::size_t index) {
    // Read before the socket is moved into the TLS stream, since a moved-from socket no longer has
    // the descriptor.
    const int fd = sock.native_handle();
    if (options.tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A failed handshake, such as a client rejecting the certificate, leaves a counted
      // connection without a request.
      if (!ec) exchange(stream, stream.next_layer(), index);
      // Removed from the list before the close: the system may reuse the number right away, and
      // stop() would then shut down an unrelated descriptor.
      forget(fd);
      stream.next_layer().close(ec);
    } else {
      exchange(sock, sock, index);
      forget(fd);
      boost::system::error_code ec;
      sock.close(ec);
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mu);
    std::erase(open_fds, fd);
  }

  template <typename Stream>
  void exchange(Stream& stream, tcp::socket& raw, std::size_t index) {
    // Lives across requests, because a read may already have taken in the start of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit for request bodies to 64 MiB.
      parser.body_limit(64ull * 1024 * 1024);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      // Also the normal way out, when the client closes the connection or stop() shuts it down.
      if (ec) return;
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      // For "/a?x=1" find gives 2 and the path is "/a". Without a query it gives npos, and substr
      // keeps the whole target.
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.connection = index;
      const bool keep_alive = msg.keep_alive();

      Response res = answer(req);
      if (res.delay.count() > 0 && !pause(res.delay)) return;
      if (!send(stream, raw, req, res)) return;
      if (res.raw || res.close || !keep_alive) return;
    }
  }

  template <typename Stream>
  bool send(Stream& stream, tcp::socket& raw, const Request& req, const Response& res) {
    boost::system::error_code ec;
    // The bytes go out as they are, with no head. Returning false ends the connection, as the
    // client cannot tell where such an answer stops.
    if (res.raw) {
      asio::write(stream, asio::buffer(*res.raw), ec);
      return false;
    }
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    const bool chunked = !res.chunks.empty();
    // These responses end with the head. For HEAD the Content-Length below still states the size
    // of the body that is left out.
    const bool no_body = req.method == "HEAD" || res.status == 204 || res.status == 304;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (res.status != 204 && res.status != 304) {
      head += "Content-Length: " + std::to_string(res.announce_length.value_or(res.body.size())) + "\r\n";
    }
    if (res.close) head += "Connection: close\r\n";
    head += "\r\n";
    // The usual case sends head and body in one write.
    if (!no_body && !chunked && !res.reset_after) {
      head += res.body;
      asio::write(stream, asio::buffer(head), ec);
      // A false length breaks the framing for a next request, so the connection ends. With 100
      // announced and 5 bytes sent, the client sees it close 95 bytes early.
      return !ec && !res.announce_length;
    }
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (no_body) return true;
    if (chunked) {
      for (std::size_t i = 0; i < res.chunks.size(); ++i) {
        if (i > 0 && res.chunk_delay.count() > 0 && !pause(res.chunk_delay)) return false;
        const auto& c = res.chunks[i];
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        std::string piece = std::string(size) + c + "\r\n";
        asio::write(stream, asio::buffer(piece), ec);
        if (ec) return false;
      }
      // The zero-size chunk ends the body; trailer fields go between it and the final blank line.
      std::string last = "0\r\n";
      for (const auto& [k, v] : res.trailers) last += k + ": " + v + "\r\n";
      last += "\r\n";
      asio::write(stream, asio::buffer(last), ec);
      return !ec;
    }
    if (res.reset_after) {
      // Capped at the body size, so a larger reset_after sends the whole body and then resets.
      auto n = std::min(*res.reset_after, res.body.size());
      asio::write(stream, asio::buffer(res.body.data(), n), ec);
      // An abortive close: the peer sees a reset, not an orderly end.
      raw.set_option(asio::socket_base::linger(true, 0), ec);
      raw.close(ec);
      return false;
    }
    return false;
  }
};

FakeHttpsServer::FakeHttpsServer() : FakeHttpsServer(Options{}) {}

FakeHttpsServer::FakeHttpsServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // url() takes the first host, so the list must not stay empty.
  if (impl_->options.hosts.empty()) impl_->options.hosts = {"localhost"};
  if (impl_->options.tls) {
    auto issued = TestCa::shared().issue(impl_->options.hosts, impl_->options.cert);
    impl_->tls.use_certificate_chain(asio::buffer(issued.cert_pem));
    impl_->tls.use_private_key(asio::buffer(issued.key_pem), asio::ssl::context::pem);
    if (!impl_->options.groups.empty() &&
        SSL_CTX_set1_groups_list(impl_->tls.native_handle(), impl_->options.groups.c_str()) != 1)
      throw std::runtime_error("fake HTTPS server: unknown key-exchange group");
  }
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last: an exception earlier in the constructor leaves no thread behind, and the socket
  // is already listening. The raw pointer stays valid because stop() joins this thread before
  // impl_ is destroyed.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeHttpsServer::~FakeHttpsServer() { stop(); }

void FakeHttpsServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (impl_->stopping) return;
    impl_->stopping = true;
    // shutdown() wakes a blocked accept() and blocked reads without closing the descriptors under
    // the threads that use them.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stop_cv.notify_all();
  // Joined first, so that no further connection thread can be added to the list taken below.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->connection_threads);
  }
  // Joined without the lock, since each connection thread needs it in forget() before it can
  // finish.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t FakeHttpsServer::port() const noexcept { return impl_->port; }

std::string FakeHttpsServer::url(std::string_view path_and_query) const {
  const std::string& host = impl_->options.hosts.front();
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(impl_->options.tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(impl_->port) + std::string(path_and_query);
}

void FakeHttpsServer::on(std::string method, std::string path, Response response) {
  // Wraps the fixed answer in a handler that returns a fresh copy per request, so both overloads
  // share one table.
  on(std::move(method), std::move(path),
     Handler([response = std::move(response)](const Request&) { return response; }));
}

void FakeHttpsServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // The match is exact and case-sensitive. Registering while the server runs is allowed and
  // applies from the next lookup.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpsServer::otherwise(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<Request> FakeHttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can go through it while new requests arrive.
  return impl_->recorded;
}

void FakeHttpsServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Clears the requests only; connection numbers keep counting up.
  impl_->recorded.clear();
}

std::size_t FakeHttpsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace quillpost_test_support::fake_https
