#pragma once
// Scripted POP3 servers for the POP3 client tests: the steps of one connection built in code (greeting,
// sign-in, listings of generated maildrops), played by the scripted loopback server of the connection
// component's tests, with time standing still until the server hangs.

#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "support/scripted_server.hpp"

namespace quillpost_pop3::testing {

using Steps = std::vector<quillpost_connection::testing::Transcript::Step>;
using StepKind = quillpost_connection::testing::Transcript::Step::Kind;

struct Pop3Script {
  Steps steps;
  Pop3Script& s(std::string line) {
    steps.push_back({StepKind::Send, std::move(line)});
    return *this;
  }
  Pop3Script& c(std::string line) {
    steps.push_back({StepKind::Expect, std::move(line)});
    return *this;
  }
  Pop3Script& hang() {
    steps.push_back({StepKind::Hang, ""});
    return *this;
  }
  /// Greeting, USER and PASS of the user "u" with password "p".
  Pop3Script& signed_in() { return s("+OK ready").c("USER u").s("+OK").c("PASS p").s("+OK signed in"); }
  /// UIDL and LIST of `ids` (message n is ids[n-1], each `size` bytes).
  Pop3Script& inventory(const std::vector<std::string>& ids, std::uint64_t size = 100) {
    c("UIDL").s("+OK");
    for (std::size_t i = 0; i < ids.size(); ++i) s(std::to_string(i + 1) + " " + ids[i]);
    s(".").c("LIST").s("+OK");
    for (std::size_t i = 0; i < ids.size(); ++i) s(std::to_string(i + 1) + " " + std::to_string(size));
    return s(".");
  }
  Pop3Script& quit() { return c("QUIT").s("+OK bye"); }
};

/// A provider failure as "code: text", for expectations.
inline std::string describe(const quillpost_contracts::provider::ProviderError& e) {
  return std::string(e.code()) + ": " + e.display_text();
}

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> run, std::promise<T>* out) {
  out->set_value(co_await std::move(run));
}

/// Plays `sessions` (one connection each) while `client` runs on a runtime; the manual clock moves a second
/// at a time only while the server hangs. Checks that the client followed the script.
template <class T, class Client>
T play(const std::vector<Steps>& sessions, quillpost_platform::ManualClock& clock, Client client) {
  quillpost_platform::Runtime rt;
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  quillpost_connection::testing::ScriptedServer server(sessions, seed);
  std::promise<T> done;
  auto result = done.get_future();
  rt.spawn(deliver<T>(client(server.port()), &done));
  quillpost_connection::testing::HangClock hang(clock);
  while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    hang.tick(server.hanging());
  T value = result.get();
  for (const auto& p : server.problems()) ADD_FAILURE() << p;
  return value;
}

}  // namespace quillpost_pop3::testing
