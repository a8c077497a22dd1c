// The candidate test and the provider's checks that end before any connection is made.

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_connection/connection_test.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"

#include <future>

namespace {

namespace asio = boost::asio;
namespace conn = quillpost_connection;
using conn::ConnectionType;
using conn::ServerAddress;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::AccountSettings;
using namespace std::chrono_literals;

// Only the endpoints differ between the cases, so a difference in outcome comes from them and from
// the script.
AccountSettings with(std::map<std::string, std::string> endpoints) {
  AccountSettings s;
  s.kind = quillpost_contracts::model::AccountKind::Imap;
  s.email = "alice@example.test";
  s.display_name = "Alice";
  s.endpoints = std::move(endpoints);
  return s;
}

// A scripted attempt: the outcome per port, recording the order of the calls. Port 1 never finishes.
struct Script {
  // A port that is missing here and a port mapped to nullopt both succeed; only a stored error
  // makes the attempt fail.
  std::map<std::uint16_t, std::optional<ProviderError>> outcomes;
  std::vector<ServerAddress> tried;
};

// Holds a pointer to the script across suspension, so the script must outlive the attempt. The
// address is noted before the outcome is chosen, which makes an attempt that is later abandoned
// count as tried too.
asio::awaitable<std::expected<void, ProviderError>> scripted(Script* script, ServerAddress a) {
  script->tried.push_back(a);
  if (a.port == 1) {
    // This timer runs on real time, not on the test's manual clock, so advancing that clock cannot
    // complete it: within a test only cancellation ends the wait.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    boost::system::error_code ec;
    // Cancellation lands in ec instead of being thrown, so the coroutine runs on to its own
    // "abandoned" error.
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::unexpected(ProviderError::network("abandoned"));
  }
  auto it = script->outcomes.find(a.port);
  if (it == script->outcomes.end() || !it->second) co_return std::expected<void, ProviderError>{};
  co_return std::unexpected(*it->second);
}

// With a result set, the address found must equal it and error is ignored; without one, the
// display text of the failure must equal error.
struct CandidateCase {
  const char* name;
  std::map<std::string, std::string> endpoints;
  std::map<std::uint16_t, std::optional<ProviderError>> outcomes;
  std::vector<std::uint16_t> tried;
  std::optional<ServerAddress> result;
  std::string error;
};

TEST(TestEndpoints, TriesCandidatesInOrderAndStopsWhereTheRulesSay) {
  const auto net = [](const char* t) { return std::optional(ProviderError::network(t)); };
  // These two carry the library's own connection failure texts, to show that even they give way to
  // the advice about unencrypted connections once the candidates run out.
  const auto unreachable = std::optional(ProviderError::network(std::string(conn::kServerUnreachable)));
  const auto timed_out = std::optional(ProviderError::network(std::string(conn::kServerConnectTimedOut)));
  const ServerAddress h587{"mail.example.org", 587, ConnectionType::StartTls};
  // A bare smtp_host gives the ports 465, 587 and 25 in that order. A network error moves on to
  // the next, while an auth, TLS or unsupported error stops at once: with auth failing on 465, 587
  // is never tried. Allowing unencrypted connections adds one more attempt on port 25, hence 465,
  // 587, 25, 25, and lets the last attempt's own error be reported.
  const CandidateCase cases[] = {
      {"first candidate works",
       {{"smtp_host", "mail.example.org"}},
       {{465, std::nullopt}},
       {465},
       ServerAddress{"mail.example.org", 465, ConnectionType::ImplicitTls},
       ""},
      {"network failures go on",
       {{"smtp_host", "mail.example.org"}},
       {{465, net("a")}},
       {465, 587},
       h587,
       ""},
      {"auth ends the test",
       {{"smtp_host", "mail.example.org"}},
       {{465, std::optional(ProviderError::auth(AuthError::SignInRequired))}},
       {465},
       std::nullopt,
       "Sign in required"},
      {"tls ends the test",
       {{"smtp_host", "mail.example.org"}},
       {{465, std::optional(ProviderError::tls("bad"))}},
       {465},
       std::nullopt,
       "TLS certificate validation failed: bad"},
      {"unsupported ends the test",
       {{"smtp_host", "mail.example.org"}},
       {{465, std::optional(ProviderError::unsupported("SMTP server authentication method"))}},
       {465},
       std::nullopt,
       "Not supported: SMTP server authentication method"},
      {"plain refused without allowance",
       {{"smtp_host", "mail.example.org"}},
       {{465, net("a")}, {587, net("b")}, {25, net("c")}},
       {465, 587, 25},
       std::nullopt,
       "Could not connect securely to SMTP. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {"earlier connection failures are not reported: the unencrypted candidate ends the test",
       {{"smtp_host", "mail.example.org"}},
       {{465, unreachable}, {587, timed_out}, {25, unreachable}},
       {465, 587, 25},
       std::nullopt,
       "Could not connect securely to SMTP. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {"an unencrypted address asked for without allowance",
       {{"smtp_url", "smtp://mail.example.org"}},
       {},
       {},
       std::nullopt,
       "Could not connect securely to SMTP. Check the hostname or explicitly allow an unencrypted "
       "connection."},
      {"plain tried with allowance, last failure reported",
       {{"smtp_host", "mail.example.org"}, {"allow_unencrypted", "true"}},
       {{465, net("a")}, {587, net("b")}, {25, std::optional(ProviderError::protocol("p"))}},
       {465, 587, 25, 25},
       std::nullopt,
       "Invalid data or provider response: p"},
      {"settings failure",
       {{"imap_host", "x"}},
       {},
       {},
       std::nullopt,
       "Invalid data or provider response: Enter both incoming and outgoing server hostnames"},
  };
  quillpost_platform::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script per case keeps the ports tried in one case out of the next. The attempt
    // refers to it by reference, which holds because block_on returns before the script goes out
    // of scope.
    Script script{c.outcomes, {}};
    conn::EndpointAttempt attempt = [&script](ServerAddress a) { return scripted(&script, std::move(a)); };
    auto r = rt.block_on(conn::test_endpoints(with(c.endpoints), "smtp", attempt, 5s));
    std::vector<std::uint16_t> ports;
    for (const auto& a : script.tried) ports.push_back(a.port);
    if (c.result) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
      // let the loop go on.
      ASSERT_TRUE(r.has_value()) << r.error().display_text();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display_text(), c.error);
    }
    // The ports are compared when the case expects success or lists ports. A case that expects an
    // error and lists none is judged by its error text alone.
    if (c.result || !c.tried.empty()) {
      EXPECT_EQ(ports, c.tried);
    }
  }
}

// Hands the outcome to the test's thread, which waits on the future while it moves the clock. The
// promise is borrowed and must live until the value is set.
asio::awaitable<void> collect(asio::awaitable<std::expected<ServerAddress, ProviderError>> task,
                              std::promise<std::expected<ServerAddress, ProviderError>>* done) {
  done->set_value(co_await std::move(task));
}

TEST(TestEndpoints, AnAttemptPastItsLimitIsAbandoned) {
  quillpost_platform::ManualClock clock;  // outlives the runtime
  quillpost_platform::Runtime rt;
  Script script;
  conn::EndpointAttempt attempt = [&script](ServerAddress a) { return scripted(&script, std::move(a)); };
  // The attempt on port 1 never finishes: it is cancelled when its 8 s pass on the clock.
  std::promise<std::expected<ServerAddress, ProviderError>> done;
  auto future = done.get_future();
  rt.spawn(collect(
      conn::test_endpoints(with({{"imap_url", "imaps://mail.example.org:1"}}), "imap", attempt, 8s, &clock),
      &done));
  // The limit has to be waiting on the clock before time moves. Advancing earlier would let the 8
  // s start from the later time, and the steps below would no longer add up to it.
  clock.wait_for_sleepers(1);
  // One millisecond short of the limit, the test must still be running; the next step brings the
  // total to exactly 8000 ms.
  clock.advance(7999ms);
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(1ms);
  // Blocks in real time until the cancelled attempt has unwound and the result is delivered.
  auto r = future.get();
  ASSERT_FALSE(r.has_value());
  // The text comes from the limit, not from the "abandoned" error the scripted attempt returns
  // when it is cancelled.
  EXPECT_EQ(r.error().display_text(), "Network unavailable: Mail connection attempt timed out");
  // The URL names its port, so there is a single candidate and the time-out leads to no further
  // attempt.
  EXPECT_EQ(script.tried.size(), 1u);
}

TEST(Transport, HostNamesAndSmtpSettings) {
  // Underscores, a trailing dot and punycode labels are accepted.
  for (const char* good : {"mail.example.org", "localhost", "a-b.c_d.example.", "xn--mller-kva.example"})
    EXPECT_TRUE(conn::is_valid_dns_name(good)) << good;
  // Refused are the empty name, a leading hyphen, an empty label, a percent sign, a space, raw
  // UTF-8 and a label longer than the 63 characters DNS allows.
  for (const char* bad : {"", "mail%.example.org", "-a.example", "a..b", "a b", "m\xc3\xbcller.example",
                          "12345678901234567890123456789012345678901234567890123456789012345.example"})
    EXPECT_FALSE(conn::is_valid_dns_name(bad)) << bad;
  EXPECT_TRUE(conn::is_ip_address("::1"));
  EXPECT_TRUE(conn::is_ip_address("127.0.0.1"));
  EXPECT_FALSE(conn::is_ip_address("localhost"));

  auto v6 =
      conn::smtp_client_settings({"::1", 587, ConnectionType::StartTls}, conn::TrustAnchors::built_in());
  ASSERT_TRUE(v6.has_value());
  // An IPv6 address needs brackets here, or its colons would run into the one before the port. The
  // TLS server name below is the bare address, without brackets or port.
  EXPECT_EQ(v6->connect_address, "[::1]:587");
  EXPECT_EQ(v6->tls_server_name, "::1");
  // STARTTLS begins unencrypted and upgrades later, so only the ImplicitTls type sets this flag.
  EXPECT_FALSE(v6->implicit_tls);
  EXPECT_EQ(v6->client_name, "localhost");
  auto tls = conn::smtp_client_settings({"mail.example.org", 465, ConnectionType::ImplicitTls},
                                        conn::TrustAnchors::built_in());
  EXPECT_EQ(tls->connect_address, "mail.example.org:465");
  EXPECT_TRUE(tls->implicit_tls);
}

}  // namespace
