#pragma once
// A relay in front of the private Radicale that can lose an answer the way a cut connection or a stopped
// program loses it: the request reaches Radicale, which carries it out, and the client receives the head and
// a few bytes of the answer before the connection is reset. A client pointed at the relay's address talks to
// Radicale otherwise unchanged (Radicale answers paths, which the relay leaves as they are).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/radicale.hpp"

namespace quillpost_test_support::radicale {

class RadicaleRelay {
 public:
  explicit RadicaleRelay(const Radicale& server) : server_(server) {
    client_ = quillpost_net::http::HttpClient::create(rt_.executor(), {}).value();
    front_.otherwise([this](const fake_https::Request& request) { return relay(request); });
  }
  RadicaleRelay(const RadicaleRelay&) = delete;
  RadicaleRelay& operator=(const RadicaleRelay&) = delete;
  ~RadicaleRelay() { front_.stop(); }

  std::string url(std::string_view path) const { return front_.url(path); }

  /// The answers of the next `count` requests of `method` are lost once Radicale has carried them out.
  void lose_answers(std::string method, std::size_t count = 1) {
    std::lock_guard lock(mutex_);
    method_ = std::move(method);
    to_lose_ = count;
  }
  /// How many answers were lost so far.
  std::size_t lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  static bool hop_header(std::string_view name) {
    namespace http = quillpost_net::http;
    return http::header_name_equals(name, "Host") || http::header_name_equals(name, "Content-Length") ||
           http::header_name_equals(name, "Connection") ||
           http::header_name_equals(name, "Transfer-Encoding");
  }

  fake_https::Response relay(const fake_https::Request& request) {
    quillpost_net::http::HttpRequest out;
    out.method = request.method;
    out.url = server_.url(request.target);
    for (const auto& [name, value] : request.headers)
      if (!hop_header(name)) out.headers.add(name, value);
    out.body = request.body;
    auto answered = rt_.block_on(client_->send(std::move(out)));
    if (!answered) return fake_https::Response::text(502, "Radicale did not answer");
    fake_https::Response back;
    back.status = answered->status;
    for (const auto& line : answered->headers.lines())
      if (!hop_header(line.name)) back.headers.emplace_back(line.name, line.value);
    back.body = std::move(answered->body);
    std::lock_guard lock(mutex_);
    if (to_lose_ > 0 && request.method == method_) {
      --to_lose_;
      ++lost_;
      // More body announced than comes: the client cannot take the answer for a whole one.
      back.body.append(1024, ' ');
      back.reset_after = 8;
    }
    return back;
  }

  const Radicale& server_;
  quillpost_platform::Runtime rt_;
  std::shared_ptr<quillpost_net::http::HttpClient> client_;
  fake_https::FakeHttpsServer front_;
  mutable std::mutex mutex_;
  std::string method_;
  std::size_t to_lose_ = 0;
  std::size_t lost_ = 0;
};

}  // namespace quillpost_test_support::radicale
