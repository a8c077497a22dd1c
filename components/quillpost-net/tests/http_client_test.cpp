// The HTTP client end to end against the fake HTTPS kit on loopback, trusting only the test CA.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/http/redirects.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quillpost_net::http::HttpClient;
using quillpost_net::http::HttpClientOptions;
using quillpost_net::http::HttpError;
using quillpost_net::http::HttpErrorKind;
using quillpost_net::http::HttpRequest;
using quillpost_net::http::HttpResponse;
using quillpost_test_support::fake_https::FakeHttpsServer;
using quillpost_test_support::fake_https::Request;
using quillpost_test_support::fake_https::Response;
using quillpost_test_support::fake_https::TestCa;
using Result = std::expected<HttpResponse, HttpError>;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCa::shared().export_to_environment(); }

  std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto c = HttpClient::create(rt.executor(), std::move(options));
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  Result fetch(HttpClient& client, HttpRequest request) {
    return rt.block_on(client.send(std::move(request)));
  }

  Result get(HttpClient& client, std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return fetch(client, std::move(r));
  }

  // Declared first so that it is destroyed last: clients and servers go before the runtime.
  quillpost_platform::Runtime rt;
};

// Options with one or two fields changed (designated initialisers would have to name every field).
template <typename F>
HttpClientOptions options_with(F change) {
  HttpClientOptions o;
  change(o);
  return o;
}

quillpost_net::http::ConnectOverride override_to(std::string host, std::uint16_t port) {
  quillpost_net::http::ConnectOverride c;
  c.host = std::move(host);
  c.to_port = port;
  return c;
}

// --- TLS and basic exchange -------------------------------------------------------------------------

TEST_F(HttpClientTest, FetchesOverHttpsAndSendsItsHeaders) {
  FakeHttpsServer server;
  server.on("POST", "/echo", [](const Request& r) {
    return Response::text(201, r.method + " " + r.target + " " + r.body)
        .header("X-Seen", r.header("X-Custom").value_or(""));
  });
  auto client = make_client();

  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/echo?q=1");
  req.headers.add("X-Custom", "value 1");
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"a":1})";
  auto r = fetch(*client, std::move(req));

  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(POST /echo?q=1 {"a":1})");
  EXPECT_EQ(r->headers.first("x-seen"), "value 1");
  EXPECT_EQ(r->content_length, r->body.size());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("User-Agent").has_value());
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Expect").has_value());
}

// A client names itself only when it is built to.
TEST_F(HttpClientTest, SendsAUserAgentOnlyWhenGivenOne) {
  FakeHttpsServer server;
  server.on("GET", "/", Response::text(200, ""));
  for (const std::string agent : {"", "Quillpost/0.1"}) {
    server.clear_requests();
    auto client = make_client(options_with([&](auto& o) { o.user_agent = agent; }));
    HttpRequest req;
    req.url = server.url("/");
    ASSERT_TRUE(fetch(*client, std::move(req)));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), agent.empty() ? std::nullopt : std::optional(agent)) << agent;
  }
}

TEST_F(HttpClientTest, RefusesCertificatesItCannotTrust) {
  struct Case {
    const char* name;
    TestCa::CertKind cert;
    std::string ca_file;  // empty: the test CA through SSL_CERT_FILE
  };
  const std::vector<Case> cases = {
      {"expired certificate", TestCa::CertKind::Expired, ""},
      {"certificate for another host", TestCa::CertKind::WrongHost, ""},
      {"valid certificate from a CA outside the trust store", TestCa::CertKind::Valid,
       "/etc/ssl/certs/ca-certificates.crt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpsServer server({.hosts = {"localhost"}, .cert = c.cert});
    server.on("GET", "/", Response::text(200, "secret"));
    auto client = make_client(options_with([&](auto& o) { o.ca_file = c.ca_file; }));
    auto r = get(*client, server.url("/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << r.error().detail;
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(HttpClientTest, RefusesRequestsItWillNotBuild) {
  FakeHttpsServer plain({.hosts = {"127.0.0.1"}, .tls = false});
  plain.on("GET", "/", Response::text(200, "plain"));
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    std::string header_value;
  };
  const std::vector<Case> cases = {
      {"plain http when not allowed", plain.url("/"), "GET", "ok"},
      {"not an http URL", "ftp://localhost/file", "GET", "ok"},
      {"relative URL", "/just/a/path", "GET", "ok"},
      {"header value with a line break", "https://localhost:1/", "GET", "Bearer abc\r\nX-Injected: 1"},
      {"header value with DEL", "https://localhost:1/", "GET", "abc\x7f"},
      {"method with a space", "https://localhost:1/", "GE T", "ok"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = c.url;
    req.method = c.method;
    req.headers.add("Authorization", c.header_value, true);
    auto r = fetch(*client, std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest);
    // The refused value may be a credential: it never appears in the error.
    EXPECT_EQ(r.error().detail.find("abc"), std::string::npos);
  }
  EXPECT_TRUE(plain.requests().empty());

  auto allowed = make_client(options_with([](auto& o) { o.allow_plain_http = true; }));
  auto r = get(*allowed, plain.url("/"));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->body, "plain");
}

TEST_F(HttpClientTest, KeepsRepeatedHeadersAndStatusesAreNotErrors) {
  FakeHttpsServer server;
  server.on("GET", "/limited",
            Response::retry_after(429, "120")
                .header("RateLimit-Policy", R"("blob-upload-bytes";q=1000;w=3600)")
                .header("Set-Cookie", "a=1")
                .header("rateLimit-policy", R"("other";q=1)")
                .header("Set-Cookie", "b=2"));
  server.on("GET", "/gone", Response::text(503, "try later"));
  auto client = make_client();

  auto r = get(*client, server.url("/limited"));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->headers.first("Retry-After"), "120");
  EXPECT_EQ(r->headers.all("ratelimit-policy"),
            (std::vector<std::string_view>{R"("blob-upload-bytes";q=1000;w=3600)", R"("other";q=1)"}));
  EXPECT_EQ(r->headers.all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));

  auto gone = get(*client, server.url("/gone"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 503);
  EXPECT_EQ(gone->body, "try later");
}

// --- Failures during the exchange ---------------------------------------------------------------------

TEST_F(HttpClientTest, ClassifiesBrokenExchanges) {
  FakeHttpsServer server;
  Response reset = Response::oversize(4096);
  reset.reset_after = 100;
  Response short_body = Response::text(200, "only this");
  short_body.announce_length = 1000;
  server.on("GET", "/reset", reset);
  server.on("GET", "/short", short_body);
  Response garbage;
  garbage.raw = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
  server.on("GET", "/garbage", garbage);
  const std::uint16_t closed_port = [] {
    FakeHttpsServer gone;
    return gone.port();
  }();

  struct Case {
    const char* name;
    std::string url;
    HttpErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"connection reset mid-body", server.url("/reset"), HttpErrorKind::Network},
      {"body shorter than announced", server.url("/short"), HttpErrorKind::Network},
      {"answer that is not HTTP", server.url("/garbage"), HttpErrorKind::Protocol},
      {"nobody listening", "https://localhost:" + std::to_string(closed_port) + "/", HttpErrorKind::Connect},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(*client, c.url);
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().detail;
  }
  // The client is still usable afterwards.
  server.on("GET", "/fine", Response::text(200, "fine"));
  auto ok = get(*client, server.url("/fine"));
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(ok->body, "fine");
}

TEST_F(HttpClientTest, CapsTheBody) {
  FakeHttpsServer server;
  server.on("GET", "/exact", Response::oversize(1000));
  server.on("GET", "/announced", Response::oversize(1001));
  Response lying = Response::text(200, "small");
  lying.announce_length = 5ull << 30;  // announces 5 GiB, sends five bytes
  server.on("GET", "/announced-huge", lying);
  Response chunked;
  chunked.chunks = {std::string(600, 'a'), std::string(600, 'b')};
  server.on("GET", "/chunked", chunked);

  struct Case {
    const char* name;
    const char* path;
    bool too_large;
  };
  const std::vector<Case> cases = {
      {"body exactly at the cap", "/exact", false},
      {"announced length one above the cap", "/announced", true},
      {"announced length far above the cap, refused before reading", "/announced-huge", true},
      {"no announced length, actual body above the cap", "/chunked", true},
  };
  auto client = make_client(options_with([](auto& o) { o.max_body_bytes = 1000; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(*client, server.url(c.path));
    if (c.too_large) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge) << r.error().detail;
    } else {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ(r->body.size(), 1000u);
    }
  }
  // A request may raise its own cap.
  HttpRequest big;
  big.url = server.url("/chunked");
  big.max_body_bytes = 2000;
  auto r = fetch(*client, std::move(big));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->body, std::string(600, 'a') + std::string(600, 'b'));
}

TEST_F(HttpClientTest, EndsARequestAtItsDeadline) {
  FakeHttpsServer server;
  Response slow = Response::text(200, "late");
  slow.delay = 30s;
  server.on("GET", "/slow", slow);
  Response trickle;
  trickle.chunks = {"a", "b", "c", "d"};
  trickle.chunk_delay = 10s;
  server.on("GET", "/trickle", trickle);
  auto client = make_client(options_with([](auto& o) { o.request_timeout = 300ms; }));

  for (const char* path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    auto r = get(*client, server.url(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().detail;
    EXPECT_FALSE(r.error().during_connect);
  }
  server.stop();  // cuts the delayed answers short
}

TEST_F(HttpClientTest, CancellingTheCallerStopsTheTransfer) {
  FakeHttpsServer server;
  quillpost_platform::CancellationToken token;
  server.on("GET", "/hang", [token](const Request&) {
    token.cancel();  // the request has arrived: now cancel the caller
    Response r = Response::text(200, "never");
    r.delay = 30s;
    return r;
  });
  server.on("GET", "/after", Response::text(200, "after"));
  auto client = make_client();

  HttpRequest req;
  req.url = server.url("/hang");
  auto r = rt.block_on(quillpost_platform::with_cancellation(token, client->send(std::move(req))));
  EXPECT_FALSE(r.has_value());  // Cancelled, promptly: the answer would take 30 s

  // Timing out through the platform's timeout works the same way.
  quillpost_platform::SystemClock clock;
  HttpRequest again;
  again.url = server.url("/hang");
  auto t = rt.block_on(quillpost_platform::with_timeout(clock, 200ms, client->send(std::move(again))));
  EXPECT_FALSE(t.has_value());

  auto after = get(*client, server.url("/after"));
  ASSERT_TRUE(after) << after.error().detail;
  EXPECT_EQ(after->body, "after");
  server.stop();
}

TEST_F(HttpClientTest, SendsEachMethodWithItsBody) {
  FakeHttpsServer server;
  server.otherwise([](const Request& r) {
    return Response::text(200, r.method + "|" + r.header("Content-Length").value_or("-") + "|" + r.body)
        .header("X-Method", r.method);
  });
  struct Case {
    const char* method;
    const char* body;
    const char* expected;  // what the server saw; empty for HEAD, which has no body in the answer
  };
  const std::vector<Case> cases = {
      {"GET", "", "GET|-|"},
      {"POST", "", "POST|0|"},
      {"PUT", "", "PUT|0|"},
      {"PUT", "data", "PUT|4|data"},
      {"PATCH", "{}", "PATCH|2|{}"},
      {"DELETE", "", "DELETE|-|"},
      {"PROPFIND", "<propfind/>", "PROPFIND|11|<propfind/>"},
      {"HEAD", "", ""},
  };
  auto client = make_client();
  // Once as requests that may run twice, once as the method's default (a body that is read only once).
  for (const std::optional<bool> repeatable : {std::optional<bool>(true), std::optional<bool>()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + (repeatable ? ", repeatable" : ", by default"));
      HttpRequest req;
      req.method = c.method;
      req.url = server.url("/m");
      req.body = c.body;
      req.repeatable = repeatable;
      auto r = fetch(*client, std::move(req));
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->headers.first("X-Method"), c.method);
      EXPECT_EQ(r->body, c.expected);
    }
    // The repeatable ones went over the one connection, HEAD included.
    if (repeatable) {
      EXPECT_EQ(server.connections(), 1u);
    }
  }
  // A body on a GET is a caller's mistake, not something to send.
  HttpRequest get_with_body;
  get_with_body.url = server.url("/m");
  get_with_body.body = "x";
  auto bad = fetch(*client, std::move(get_with_body));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::InvalidRequest);
}

TEST_F(HttpClientTest, AStalledHandshakeHitsTheConnectTimeout) {
  // A listener that never accepts: the kernel completes the TCP handshake, the TLS handshake never
  // starts, so the connect timeout (which covers TLS) ends it long before the request deadline.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = make_client(options_with([](auto& o) {
    o.connect_timeout = 300ms;
    o.request_timeout = 60s;
  }));
  auto r = get(*client, "https://localhost:" + std::to_string(silent.local_endpoint().port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().detail;
  EXPECT_TRUE(r.error().during_connect);
}

// A caller still waiting for its answer when the execution context goes: its frame holds the client, and
// the client holds the request it waits on, so only the context's end can let the two go.
asio::awaitable<void> wait_for_answer(std::shared_ptr<HttpClient> client, std::shared_ptr<int> held,
                                      std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  auto answer = co_await client->send(std::move(request));
  (void)answer;
  (void)held;
}

TEST(HttpClientContext, ARequestStillWaitingGoesWithItsExecutionContext) {
  TestCa::shared().export_to_environment();
  asio::io_context never_run;
  asio::ip::tcp::acceptor silent(never_run, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::weak_ptr<int> frame;
  {
    asio::io_context context;
    auto client = HttpClient::create(context.get_executor(), options_with([](auto& o) {
                                       o.connect_timeout = 60s;
                                       o.request_timeout = 60s;
                                     }));
    ASSERT_TRUE(client.has_value());
    const HttpClient* watched = client->get();
    auto held = std::make_shared<int>(0);
    frame = held;
    asio::co_spawn(
        context,
        wait_for_answer(std::move(*client), std::move(held),
                        "https://localhost:" + std::to_string(silent.local_endpoint().port()) + "/"),
        asio::detached);
    // The request is under way: connected, its TLS handshake never answered.
    while (watched->connections_opened() == 0 && context.run_one_for(10s) > 0) {
    }
    ASSERT_EQ(watched->connections_opened(), 1U);
    ASSERT_FALSE(frame.expired());
  }
  EXPECT_TRUE(frame.expired()) << "the waiting caller and its client outlived their execution context";
}

// Sixty requests at once, every fifth to the slow path and given up after a few milliseconds; the
// counts of answered, given-up and wrong ones.
struct MixedLoad {
  HttpClient* client;
  quillpost_platform::Clock* clock;
  std::string slow_url;
  std::string quick_url;
  std::atomic<int> ok;
  std::atomic<int> cancelled;
  std::atomic<int> wrong;
};

asio::awaitable<void> send_one_of(MixedLoad* load, int i) {
  HttpRequest req;
  if (i % 5 == 4) {
    req.url = load->slow_url;
    auto r = co_await quillpost_platform::with_timeout(*load->clock, std::chrono::milliseconds(20 + i),
                                                       load->client->send(std::move(req)));
    (r ? load->wrong : load->cancelled)++;
  } else {
    req.url = load->quick_url + std::to_string(i);
    auto r = co_await load->client->send(std::move(req));
    if (r && r->body == "/quick?i=" + std::to_string(i)) {
      load->ok++;
    } else {
      load->wrong++;
      ADD_FAILURE() << "request " << i << ": "
                    << (r ? r->body : std::string(to_string(r.error().kind)) + " " + r.error().detail);
    }
  }
}

asio::awaitable<void> send_mixed_load(MixedLoad* load) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 60; ++i) done.push_back(asio::co_spawn(ex, send_one_of(load, i), asio::use_future));
  for (auto& f : done) {
    while (f.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    f.get();
  }
}

TEST_F(HttpClientTest, ManyConcurrentRequestsWithSomeCancelled) {
  FakeHttpsServer server;
  server.on("GET", "/quick", [](const Request& r) { return Response::text(200, r.target); });
  Response slow = Response::text(200, "slow");
  slow.delay = 30s;
  server.on("GET", "/slow", slow);
  auto client = make_client(options_with([](auto& o) { o.max_host_connections = 8; }));
  quillpost_platform::SystemClock clock;

  MixedLoad load{client.get(), &clock, server.url("/slow"), server.url("/quick?i="), {0}, {0}, {0}};
  rt.block_on(send_mixed_load(&load));
  EXPECT_EQ(load.ok.load(), 48);
  EXPECT_EQ(load.cancelled.load(), 12);
  EXPECT_EQ(load.wrong.load(), 0);
  EXPECT_LE(server.connections(), 8u + 12u);  // each cancelled request loses its connection
  server.stop();
}

// --- Streaming ---------------------------------------------------------------------------------------

TEST_F(HttpClientTest, StreamsTheBodyToASink) {
  FakeHttpsServer server;
  Response events;
  events.headers.emplace_back("Content-Type", "text/event-stream");
  events.chunks = {"event: state\ndata: 1\n\n", "event: state\ndata: 2\n\n", "event: state\ndata: 3\n\n"};
  events.chunk_delay = 20ms;
  server.on("GET", "/events", events);
  server.on("GET", "/download", Response::oversize(300000));
  auto client = make_client();

  // Event stream: head first, then each piece in order.
  std::vector<std::string> log;
  std::string received;
  HttpRequest req;
  req.url = server.url("/events");
  req.sink = quillpost_net::http::BodySink{
      .on_head =
          [&](const quillpost_net::http::HttpResponseHead& h) {
            log.push_back("head " + std::to_string(h.status) + " " +
                          std::string(h.headers.first("Content-Type").value_or("")));
            return true;
          },
      .on_data =
          [&](std::string_view d) {
            if (log.back() != "data") log.push_back("data");
            received.append(d);
            return true;
          },
      .on_progress = nullptr};
  auto r = fetch(*client, std::move(req));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"head 200 text/event-stream", "data"}));
  EXPECT_EQ(received, events.chunks[0] + events.chunks[1] + events.chunks[2]);

  // Large download with progress against the announced total.
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  bool monotonic = true;
  HttpRequest dl;
  dl.url = server.url("/download");
  dl.sink = quillpost_net::http::BodySink{.on_head = nullptr,
                                          .on_data = [](std::string_view) { return true; },
                                          .on_progress =
                                              [&](std::uint64_t got, std::optional<std::uint64_t> all) {
                                                monotonic = monotonic && got > last;
                                                last = got;
                                                total = all;
                                              }};
  auto d = fetch(*client, std::move(dl));
  ASSERT_TRUE(d) << d.error().detail;
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(last, 300000u);
  EXPECT_EQ(total, 300000u);

  // Trailer fields after a chunked body do not make a second head, and are kept after the headers.
  Response with_trailer;
  with_trailer.chunks = {"one", "two"};
  with_trailer.trailers = {{"X-Checksum", "abc"}};
  server.on("GET", "/trailer", with_trailer);
  int heads = 0;
  HttpRequest tr;
  tr.url = server.url("/trailer");
  tr.sink = quillpost_net::http::BodySink{.on_head =
                                              [&](const quillpost_net::http::HttpResponseHead&) {
                                                ++heads;
                                                return true;
                                              },
                                          .on_data = [](std::string_view) { return true; },
                                          .on_progress = nullptr};
  auto t = fetch(*client, std::move(tr));
  ASSERT_TRUE(t) << t.error().detail;
  EXPECT_EQ(heads, 1);
  HttpRequest plain_tr;
  plain_tr.url = server.url("/trailer");
  auto pt = fetch(*client, std::move(plain_tr));
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->headers.first("X-Checksum"), "abc");  // trailer fields follow the header lines

  // A sink that has seen enough stops the stream.
  HttpRequest stop;
  stop.url = server.url("/events");
  stop.sink = quillpost_net::http::BodySink{
      .on_head = nullptr, .on_data = [](std::string_view) { return false; }, .on_progress = nullptr};
  auto s = fetch(*client, std::move(stop));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, HttpErrorKind::Cancelled);
}

// --- Connections ------------------------------------------------------------------------------------

TEST_F(HttpClientTest, ReusesConnectionsPerHost) {
  FakeHttpsServer server;
  server.on("GET", "/n", Response::text(200, "n"));
  auto client = make_client();

  for (int i = 0; i < 5; ++i) {
    auto r = get(*client, server.url("/n"));
    ASSERT_TRUE(r) << r.error().detail;
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client->connections_opened(), 1u);

  // Concurrent requests share the pool too: at most one connection each, then reused.
  auto batch = [](std::shared_ptr<HttpClient> client,
                  std::string url) -> asio::awaitable<std::vector<Result>> {
    HttpRequest a;
    a.url = std::move(url);
    HttpRequest b = a;
    HttpRequest c = a;
    auto [ra, rb, rc] =
        co_await quillpost_platform::when_all(client->send(a), client->send(b), client->send(c));
    co_return std::vector<Result>{ra, rb, rc};
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& r : rt.block_on(batch(client, server.url("/n")))) EXPECT_TRUE(r) << r.error().detail;
  }
  EXPECT_LE(server.connections(), 3u);
  EXPECT_EQ(server.requests().size(), 14u);

  // A second client has its own pool.
  auto other = make_client();
  ASSERT_TRUE(get(*other, server.url("/n")));
  EXPECT_EQ(other->connections_opened(), 1u);
}

// A server that closes every connection: each new connection to it resumes the TLS session of the last,
// but only under the same name, and only within the client that verified it.
TEST_F(HttpClientTest, ResumesTheSessionOfAServerAlreadyMet) {
  FakeHttpsServer server;
  auto closing = Response::text(200, "n");
  closing.close = true;
  server.on("GET", "/n", closing);
  auto client = make_client();
  for (int i = 0; i < 4; ++i) {
    auto r = get(*client, server.url("/n"));
    ASSERT_TRUE(r) << r.error().detail;
  }
  EXPECT_EQ(client->connections_opened(), 4u);
  EXPECT_EQ(client->sessions_resumed(), 3u);

  // Another name of the same server is verified afresh.
  const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/n";
  ASSERT_TRUE(get(*client, by_address));
  EXPECT_EQ(client->sessions_resumed(), 3u);
  ASSERT_TRUE(get(*client, by_address));
  EXPECT_EQ(client->sessions_resumed(), 4u);

  auto other = make_client();
  ASSERT_TRUE(get(*other, server.url("/n")));
  EXPECT_EQ(other->sessions_resumed(), 0u);

  // A client that does not trust the server never gets a session to resume.
  auto wary = make_client(options_with([](auto& o) { o.ca_file = "/nonexistent/roots.pem"; }));
  for (int i = 0; i < 2; ++i) {
    auto r = get(*wary, server.url("/n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Tls);
  }
  EXPECT_EQ(wary->sessions_resumed(), 0u);
}

TEST_F(HttpClientTest, ConnectOverrideStandsInForAnotherHost) {
  FakeHttpsServer server({.hosts = {"mail.quillpost.test"}});
  server.on("GET", "/.well-known/jmap", Response::json(200, R"({"ok":true})"));
  auto client = make_client(options_with(
      [&](auto& o) { o.connect_overrides = {override_to("mail.quillpost.test", server.port())}; }));

  auto r = get(*client, "https://mail.quillpost.test/.well-known/jmap");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->body, R"({"ok":true})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), "mail.quillpost.test");

  // Without the override the name does not resolve; other hosts are not redirected.
  auto plain = make_client();
  auto unresolved = get(*plain, "https://mail.quillpost.test/.well-known/jmap");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, HttpErrorKind::Connect);
  auto other_host = get(*client, "https://other.quillpost.test/");
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().kind, HttpErrorKind::Connect);

  // The certificate is still checked against the original name.
  FakeHttpsServer wrong({.hosts = {"localhost"}});
  auto mismatched = make_client(options_with(
      [&](auto& o) { o.connect_overrides = {override_to("mail.quillpost.test", wrong.port())}; }));
  auto bad = get(*mismatched, "https://mail.quillpost.test/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::Tls);
}

TEST_F(HttpClientTest, RedirectsReachTheCallerUnfollowed) {
  FakeHttpsServer server;
  server.on("GET", "/old", Response::redirect(301, "/new?x=1"));
  server.on("GET", "/new", Response::text(200, "new"));
  auto client = make_client();
  auto r = get(*client, server.url("/old"));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->redirect_url, server.url("/new?x=1"));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace

// --- Requests that must not run twice ---------------------------------------------------------------

// The server takes a request on a kept-alive connection and drops the connection without a byte of an
// answer, as a proxy cut just after the request does. A repeatable request is sent again on a new
// connection; one that may not run twice reaches the server once and ends with a network error.
TEST_F(HttpClientTest, ALostAnswerIsRepeatedOnlyForRepeatableRequests) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::optional<bool> repeatable;
    std::size_t expected_arrivals;
  };
  const std::vector<Case> cases = {
      {"a submission (POST with a body)", "POST", R"({"create":{}})", std::nullopt, 1},
      {"a send without a body", "POST", "", std::nullopt, 1},
      {"a write (PUT)", "PUT", "BEGIN:VCALENDAR", std::nullopt, 1},
      {"a deletion", "DELETE", "", std::nullopt, 1},
      {"a read marked repeatable", "POST", R"({"get":{}})", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpsServer server;
    server.on("GET", "/warm", Response::text(200, "warm"));
    std::atomic<int> arrivals{0};
    server.on(c.method, "/act", [&arrivals](const Request&) {
      if (arrivals.fetch_add(1) == 0) {
        Response cut;
        cut.raw = "";
        return cut;
      }
      return Response::text(200, "done");
    });
    auto client = make_client();
    ASSERT_TRUE(get(*client, server.url("/warm")));

    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/act");
    request.body = c.body;
    request.repeatable = c.repeatable;
    auto r = fetch(*client, std::move(request));

    std::size_t seen = 0;
    for (const auto& received : server.requests()) seen += received.path == "/act" ? 1 : 0;
    EXPECT_EQ(seen, c.expected_arrivals);
    if (c.expected_arrivals == 1) {
      ASSERT_FALSE(r) << "status " << r->status;
      EXPECT_EQ(r.error().kind, HttpErrorKind::Network) << r.error().detail;
    } else {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ(r->body, "done");
    }
  }
}

// Reads and writes that went through keep the kept-alive connection.
TEST_F(HttpClientTest, RequestsThatMayNotRunTwiceStillShareTheConnection) {
  FakeHttpsServer server;
  server.on("GET", "/read", Response::text(200, "read"));
  server.on("POST", "/write", [](const Request& r) { return Response::text(200, r.body); });
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(get(*client, server.url("/read")));
    HttpRequest write;
    write.method = "POST";
    write.url = server.url("/write");
    write.body = "change " + std::to_string(i);
    auto r = fetch(*client, std::move(write));
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->body, "change " + std::to_string(i));
  }
  EXPECT_EQ(client->connections_opened(), 1u);
}
