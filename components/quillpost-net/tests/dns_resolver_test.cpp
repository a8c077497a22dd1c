#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quillpost_net/dns/resolver.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_dns.hpp"

namespace {

namespace asio = boost::asio;
using quillpost_net::dns::DnsError;
using quillpost_net::dns::DnsErrorKind;
using quillpost_net::dns::MxRecord;
using quillpost_net::dns::NameServer;
using quillpost_net::dns::order_srv;
using quillpost_net::dns::Resolver;
using quillpost_net::dns::ResolverConfig;
using quillpost_net::dns::sort_mx;
using quillpost_net::dns::SrvRecord;
using quillpost_test_support::FakeDnsServer;
using Q = FakeDnsServer::QueryType;

// The error of looking `name` up for records of `type` (SRV, MX or AAAA), or none when it was answered.
asio::awaitable<std::optional<DnsError>> lookup_error(Resolver* via, Q type, std::string name) {
  std::optional<DnsError> error;
  if (type == Q::MX) {
    auto res = co_await via->lookup_mx(std::move(name));
    if (!res) error = res.error();
  } else if (type == Q::AAAA) {
    auto res = co_await via->lookup_aaaa(std::move(name));
    if (!res) error = res.error();
  } else {
    auto res = co_await via->lookup_srv(std::move(name));
    if (!res) error = res.error();
  }
  co_return error;
}

using SrvAnswer = std::expected<std::vector<SrvRecord>, DnsError>;

asio::awaitable<void> store_srv_answer(Resolver* r, std::string name, std::optional<SrvAnswer>* result) {
  *result = co_await r->lookup_srv(std::move(name));
}

// Looks up the name the server never answers, cancels the lookup (before the query left, or once the
// server has seen it) and answers the lookup's error.
asio::awaitable<std::optional<DnsError>> cancelled_silent_lookup(Resolver* r, FakeDnsServer* dns,
                                                                 bool after_send) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  std::optional<SrvAnswer> result;
  const std::size_t before = dns->udp_queries("silent.example.org", Q::SRV);
  asio::co_spawn(ex, store_srv_answer(r, "silent.example.org", &result),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer tick(ex);
  // Waiting for the fake server to see the query (an event, not a time-out).
  while (after_send && dns->udp_queries("silent.example.org", Q::SRV) == before) {
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);
  }
  signal.emit(asio::cancellation_type::terminal);
  while (!result) {
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return *result ? std::nullopt : std::optional(result->error());
}

class DnsResolverTest : public testing::Test {
 protected:
  quillpost_platform::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
  FakeDnsServer dns;

  ResolverConfig config(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    ResolverConfig c;
    c.servers.push_back(NameServer{asio::ip::make_address("127.0.0.1"), dns.port()});
    c.timeout = timeout;
    return c;
  }

  Resolver resolver(ResolverConfig c) {
    auto r = Resolver::create(rt.executor(), std::move(c));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }
};

TEST_F(DnsResolverTest, RecordsComeBackInAnswerOrder) {
  dns.add_srv("_imaps._tcp.example.org", {20, 5, 993, "b.example.org."});
  dns.add_srv("_imaps._tcp.example.org", {10, 0, 993, "A.Example.org"});
  dns.add_srv("_imaps._tcp.example.org", {10, 0, 0, "."});
  dns.add_mx("example.org", {20, "mx2.example.org"});
  dns.add_mx("example.org", {10, "mx1.example.org."});
  dns.add_a("mail.example.org", {192, 0, 2, 7});
  dns.add_a("mail.example.org", {192, 0, 2, 8});
  dns.add_aaaa("mail.example.org", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  auto r = resolver(config());

  auto srv = run(r.lookup_srv("_imaps._tcp.example.org."));
  ASSERT_TRUE(srv.has_value()) << srv.error().message;
  const std::vector<SrvRecord> want_srv = {
      {20, 5, 993, "b.example.org"}, {10, 0, 993, "A.Example.org"}, {10, 0, 0, ""}};
  EXPECT_EQ(*srv, want_srv);

  auto mx = run(r.lookup_mx("EXAMPLE.org."));
  ASSERT_TRUE(mx.has_value()) << mx.error().message;
  const std::vector<MxRecord> want_mx = {{20, "mx2.example.org"}, {10, "mx1.example.org"}};
  EXPECT_EQ(*mx, want_mx);

  auto a = run(r.lookup_a("mail.example.org"));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].to_string(), "192.0.2.7");
  EXPECT_EQ((*a)[1].to_string(), "192.0.2.8");

  auto host = run(r.lookup_host("mail.example.org"));
  ASSERT_TRUE(host.has_value()) << host.error().message;
  ASSERT_EQ(host->size(), 3u);
  EXPECT_EQ((*host)[0].to_string(), "2001:db8::1");
  EXPECT_EQ((*host)[2].to_string(), "192.0.2.8");
}

TEST_F(DnsResolverTest, FailuresHaveTheirKinds) {
  dns.add_a("v4only.example.org", {192, 0, 2, 1});
  dns.fail("servfail.example.org", Q::SRV, FakeDnsServer::Failure::ServFail);
  dns.fail("refused.example.org", Q::SRV, FakeDnsServer::Failure::Refused);
  dns.fail("gone.example.org", Q::MX, FakeDnsServer::Failure::NxDomain);
  dns.fail("silent.example.org", Q::SRV, FakeDnsServer::Failure::Silence);
  // Answered queries get plenty of time even on a loaded machine; only the silent one waits out a short
  // limit.
  auto r = resolver(config(std::chrono::milliseconds(5000)));
  auto quick = resolver(config(std::chrono::milliseconds(300)));

  struct Case {
    const char* name;
    std::function<asio::awaitable<std::optional<DnsError>>()> lookup;
    DnsErrorKind kind;
  };
  auto srv_with = [](Resolver& via, const char* n) {
    return [&via, n]() { return lookup_error(&via, Q::SRV, n); };
  };
  auto srv = [&](const char* n) { return srv_with(r, n); };
  auto mx = [&r](const char* n) { return [&r, n]() { return lookup_error(&r, Q::MX, n); }; };
  auto aaaa = [&r](const char* n) { return [&r, n]() { return lookup_error(&r, Q::AAAA, n); }; };
  const std::vector<Case> cases = {
      {"unknown name", srv("nowhere.example.org."), DnsErrorKind::NotFound},
      {"name without records of the type", aaaa("v4only.example.org"), DnsErrorKind::NoData},
      {"SERVFAIL", srv("servfail.example.org"), DnsErrorKind::ServerFailure},
      {"REFUSED", srv("refused.example.org"), DnsErrorKind::ServerFailure},
      {"NXDOMAIN for one type", mx("gone.example.org"), DnsErrorKind::NotFound},
      {"no answer at all", srv_with(quick, "silent.example.org"), DnsErrorKind::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = run(c.lookup());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, c.kind) << err->message;
  }
  // One attempt: the silent server was asked exactly once.
  EXPECT_EQ(dns.udp_queries("silent.example.org", Q::SRV), 1u);
  // A host lookup fails only when both families fail.
  auto host = run(r.lookup_host("v4only.example.org"));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->size(), 1u);
  auto none = run(r.lookup_host("nowhere.example.org"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, DnsErrorKind::NotFound);
}

TEST_F(DnsResolverTest, LargeAnswersAreFetchedOverTcp) {
  for (std::uint16_t i = 0; i < 65; ++i) {
    dns.add_srv("_pop3s._tcp.example.org", {i, 1, 995, "host" + std::to_string(i) + ".example.org"});
  }
  auto r = resolver(config());
  auto srv = run(r.lookup_srv("_pop3s._tcp.example.org"));
  ASSERT_TRUE(srv.has_value()) << srv.error().message;
  ASSERT_EQ(srv->size(), 65u);
  EXPECT_EQ(srv->back().target, "host64.example.org");
  EXPECT_EQ(dns.udp_queries("_pop3s._tcp.example.org", Q::SRV), 1u);
  EXPECT_EQ(dns.tcp_queries("_pop3s._tcp.example.org", Q::SRV), 1u);

  auto tcp_config = config();
  tcp_config.tcp_only = true;
  auto tcp = resolver(tcp_config);
  auto again = run(tcp.lookup_srv("_pop3s._tcp.example.org"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *srv);
  EXPECT_EQ(dns.udp_queries("_pop3s._tcp.example.org", Q::SRV), 1u);
}

TEST_F(DnsResolverTest, ConcurrentLookupsShareOneResolver) {
  const std::vector<std::string> services = {"_imaps",       "_imap",  "_pop3s",     "_pop3",
                                             "_submissions", "_smtps", "_submission"};
  for (std::size_t i = 0; i < services.size(); ++i) {
    dns.add_srv(services[i] + "._tcp.example.org",
                {0, 0, static_cast<std::uint16_t>(100 + i), "s.example.org"});
  }
  dns.fail("_smtps._tcp.example.org", Q::SRV, FakeDnsServer::Failure::Silence);
  dns.add_mx("example.org", {5, "mx.example.org"});
  auto r = resolver(config(std::chrono::milliseconds(1500)));
  std::vector<std::future<std::expected<std::vector<SrvRecord>, DnsError>>> futures;
  for (const auto& s : services) {
    futures.push_back(
        asio::co_spawn(rt.executor(), r.lookup_srv(s + "._tcp.example.org."), asio::use_future));
  }
  auto mx = asio::co_spawn(rt.executor(), r.lookup_mx("example.org."), asio::use_future);
  for (std::size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE(services[i]);
    auto res = futures[i].get();
    if (services[i] == "_smtps") {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().kind, DnsErrorKind::TimedOut);
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().message;
      ASSERT_EQ(res->size(), 1u);
      EXPECT_EQ((*res)[0].port, 100 + i);
    }
  }
  auto mx_result = mx.get();
  ASSERT_TRUE(mx_result.has_value());
  EXPECT_EQ(mx_result->front().exchange, "mx.example.org");
}

// Cancelling resumes the caller at once with Cancelled, although the server never answers and the query's
// own time-out is far away; the resolver keeps working afterwards.
TEST_F(DnsResolverTest, CancellationEndsTheWaitAtOnce) {
  dns.fail("silent.example.org", Q::SRV, FakeDnsServer::Failure::Silence);
  dns.add_srv("_imaps._tcp.example.org", {1, 1, 993, "imap.example.org"});
  auto r = resolver(config(std::chrono::milliseconds(60000)));

  for (bool after_send : {false, true}) {
    SCOPED_TRACE(after_send ? "cancelled while waiting for the answer" : "cancelled before the query left");
    auto outcome = run(cancelled_silent_lookup(&r, &dns, after_send));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, DnsErrorKind::Cancelled);
    auto ok = run(r.lookup_srv("_imaps._tcp.example.org"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->size(), 1u);
  }
}

// A lookup keeps its channel alive: dropping the last Resolver copy while it runs is safe, and it still
// ends with the server's answer (here its time-out).
TEST_F(DnsResolverTest, LookupOutlivesTheResolverHandle) {
  dns.fail("silent.example.org", Q::MX, FakeDnsServer::Failure::Silence);
  std::future<std::expected<std::vector<MxRecord>, DnsError>> pending;
  {
    auto r = resolver(config(std::chrono::milliseconds(300)));
    pending = asio::co_spawn(rt.executor(), r.lookup_mx("silent.example.org"), asio::use_future);
  }
  auto res = pending.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, DnsErrorKind::TimedOut);
}

TEST_F(DnsResolverTest, ClosedServerPortFailsWithoutAnswer) {
  ResolverConfig c;
  {
    // A port that was just free: nothing listens on it.
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    c.servers.push_back(NameServer{asio::ip::make_address("127.0.0.1"), s.local_endpoint().port()});
  }
  c.timeout = std::chrono::milliseconds(300);
  auto r = resolver(c);
  auto res = run(r.lookup_a("mail.example.org"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().kind == DnsErrorKind::ServerFailure || res.error().kind == DnsErrorKind::TimedOut)
      << res.error().message;
}

TEST(DnsResolverConfig, ResolvConfNameServersOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> servers;  // empty: NoConfiguration
  };
  const std::vector<Case> cases = {
      {"one server", "nameserver 192.0.2.53\n", {"192.0.2.53"}},
      {"servers in order, IPv6 too, others ignored",
       "# comment\nsearch example.org\nnameserver 192.0.2.1\noptions timeout:9 attempts:5 rotate\n"
       "nameserver 2001:db8::53 ; trailing comment\n",
       {"192.0.2.1", "2001:db8::53"}},
      {"unusable addresses are skipped",
       "nameserver not-an-address\nnameserver fe80::1%eth0\nnameserver 10.0.0.1",
       {"10.0.0.1"}},
      // Whatever interfaces this machine has: a scope by name or number, or none at all on a link-local
      // address, gives no usable server.
      {"scoped and link-local IPv6 servers are skipped",
       "nameserver fe80::1%lo\nnameserver fe80::2%qp-no-such-interface0\nnameserver fe80::3%1\n"
       "nameserver fe80::4\nnameserver 2001:db8::1\n",
       {"2001:db8::1"}},
      {"commented out server", "#nameserver 192.0.2.1\n", {}},
      {"empty file", "", {}},
      {"keyword without address", "nameserver\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = quillpost_net::dns::parse_resolv_conf(c.text);
    if (c.servers.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().kind, DnsErrorKind::NoConfiguration);
      continue;
    }
    ASSERT_TRUE(config.has_value());
    std::vector<std::string> got;
    for (const auto& s : config->servers) {
      got.push_back(s.address.to_string());
      EXPECT_EQ(s.port, 53);
    }
    EXPECT_EQ(got, c.servers);
    // The file's own timeout and attempts never apply: 2 seconds, one attempt.
    EXPECT_EQ(config->timeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(config->attempts, 1);
  }
  auto missing = quillpost_net::dns::read_resolv_conf("/nonexistent/resolv.conf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DnsErrorKind::NoConfiguration);
  const auto path = std::filesystem::temp_directory_path() / "qp_dns_resolv.conf";
  std::ofstream(path) << "nameserver 127.0.0.53\n";
  auto from_file = quillpost_net::dns::read_resolv_conf(path);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->servers.at(0).address.to_string(), "127.0.0.53");
  std::filesystem::remove(path);
}

TEST(DnsOrdering, ServiceRecordsFollowPriorityThenWeightedDraws) {
  struct Case {
    const char* name;
    std::vector<SrvRecord> records;
    std::vector<std::uint64_t> picks;        // answers of the injected random source, in call order
    std::vector<std::uint64_t> want_uppers;  // the ranges it must be asked for
    std::vector<std::string> want_order;
  };
  auto rec = [](std::uint16_t prio, std::uint16_t weight, std::string target) {
    return SrvRecord{prio, weight, 993, std::move(target)};
  };
  const std::vector<Case> cases = {
      {"lower priority first whatever the weights",
       {rec(20, 100, "b"), rec(10, 0, "a")},
       {0, 0},
       {0, 100},
       {"a", "b"}},
      {"weights 1 and 99, R = 0",
       {rec(10, 99, "big"), rec(10, 1, "small")},
       {0, 0},
       {100, 99},
       {"small", "big"}},
      {"weights 1 and 99, R = 1",
       {rec(10, 99, "big"), rec(10, 1, "small")},
       {1, 0},
       {100, 99},
       {"small", "big"}},
      {"weights 1 and 99, R = 2",
       {rec(10, 99, "big"), rec(10, 1, "small")},
       {2, 0},
       {100, 1},
       {"big", "small"}},
      {"weights 1 and 99, R = 100",
       {rec(10, 99, "big"), rec(10, 1, "small")},
       {100, 1},
       {100, 1},
       {"big", "small"}},
      {"all weights 0: uniform among the group",
       {rec(10, 0, "x"), rec(10, 0, "y"), rec(10, 0, "z")},
       {2, 1, 0},
       {2, 1, 0},
       {"z", "y", "x"}},
      {"equal records keep answer order when drawn at 0",
       {rec(5, 0, "p"), rec(5, 0, "q")},
       {0, 0},
       {1, 0},
       {"p", "q"}},
      {"empty", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> uppers;
    std::size_t next = 0;
    auto ordered = order_srv(c.records, [&](std::uint64_t upper) {
      uppers.push_back(upper);
      return next < c.picks.size() ? c.picks[next++] : 0;
    });
    std::vector<std::string> got;
    for (const auto& r : ordered) got.push_back(r.target);
    EXPECT_EQ(got, c.want_order);
    EXPECT_EQ(uppers, c.want_uppers);
  }
  // The default random source keeps every record and the priority order.
  auto ordered = order_srv({rec(30, 1, "c"), rec(10, 5, "a1"), rec(10, 7, "a2"), rec(20, 0, "b")});
  ASSERT_EQ(ordered.size(), 4u);
  EXPECT_EQ(ordered[2].target, "b");
  EXPECT_EQ(ordered[3].target, "c");
}

TEST(DnsOrdering, MailExchangersByPreferenceKeepingAnswerOrderOnTies) {
  auto sorted = sort_mx({{20, "c"}, {10, "a"}, {30, "d"}, {10, "b"}});
  std::vector<std::string> got;
  for (const auto& m : sorted) got.push_back(m.exchange);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
