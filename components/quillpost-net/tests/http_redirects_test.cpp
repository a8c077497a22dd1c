// Redirects followed by hand: credentials stay on their origin, downgrades and long chains are refused.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/http/redirects.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace {

using quillpost_net::http::CrossOriginCredentials;
using quillpost_net::http::follow_redirects;
using quillpost_net::http::HttpClient;
using quillpost_net::http::HttpClientOptions;
using quillpost_net::http::HttpErrorKind;
using quillpost_net::http::HttpRequest;
using quillpost_net::http::origin_of;
using quillpost_net::http::RedirectPolicy;
using quillpost_net::http::resolve_location;
using quillpost_test_support::fake_https::FakeHttpsServer;
using quillpost_test_support::fake_https::Request;
using quillpost_test_support::fake_https::Response;
using quillpost_test_support::fake_https::TestCa;

TEST(HttpOrigin, ReadsSchemeHostAndEffectivePort) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"https://Mail.Example.ORG/path", "https", "mail.example.org", 443},
      {"HTTPS://example.org:443/", "https", "example.org", 443},
      {"https://example.org:8443/a?b#c", "https", "example.org", 8443},
      {"http://127.0.0.1/", "http", "127.0.0.1", 80},
      {"https://[::1]:9000/", "https", "[::1]", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = origin_of(c.url);
    ASSERT_TRUE(o) << o.error().detail;
    EXPECT_EQ(o->scheme, c.scheme);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
  }
  for (const char* bad : {"", "/relative", "mailto:a@example.org", "ftp://example.org/", "https://"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(origin_of(bad));
  }
  // Same origin only with the same scheme, host and port.
  EXPECT_EQ(origin_of("https://a.example/x"), origin_of("https://A.example:443/y"));
  EXPECT_NE(origin_of("https://a.example/"), origin_of("http://a.example/"));
  EXPECT_NE(origin_of("https://a.example/"), origin_of("https://a.example:444/"));
  EXPECT_NE(origin_of("https://a.example/"), origin_of("https://b.a.example/"));
}

TEST(HttpOrigin, ResolvesLocations) {
  struct Case {
    const char* base;
    const char* location;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"https://a.example/dir/page?q=1", "other", "https://a.example/dir/other"},
      {"https://a.example/dir/page", "/root?x=1", "https://a.example/root?x=1"},
      {"https://a.example/dir/page", "../up", "https://a.example/up"},
      {"https://a.example/dir/page", "//b.example/p", "https://b.example/p"},
      {"https://a.example/dir/page", "https://c.example:8443/z", "https://c.example:8443/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = resolve_location(c.base, c.location);
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(*r, c.expected);
  }
  // A Location with a control byte or non-ASCII byte is refused rather than guessed at.
  EXPECT_FALSE(resolve_location("https://a.example/", "/x\r\nSet-Cookie: a=1"));
  EXPECT_FALSE(resolve_location("https://a.example/", "/caf\xc3\xa9"));
}

class HttpRedirectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCa::shared().export_to_environment(); }

  void SetUp() override {
    HttpClientOptions o;
    o.allow_plain_http = true;  // so that a downgrade reaches the redirect rules, not the client's
    client = HttpClient::create(rt.executor(), o).value();
  }

  quillpost_net::http::HttpResult follow(HttpRequest r, RedirectPolicy p = {}) {
    return rt.block_on(follow_redirects(&*client, std::move(r), std::move(p)));
  }

  static HttpRequest with_bearer(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers.add("Authorization", "Bearer token-123", true);
    r.headers.add("Cookie", "session=1");
    r.headers.add("X-Api-Key", "key-456", true);
    r.headers.add("Accept", "application/json");
    return r;
  }

  quillpost_platform::Runtime rt;
  std::shared_ptr<HttpClient> client;
};

TEST_F(HttpRedirectTest, KeepsCredentialsOnTheirOrigin) {
  FakeHttpsServer home;
  FakeHttpsServer elsewhere;  // another port: another origin
  home.on("GET", "/start", Response::redirect(302, "/next"));
  home.on("GET", "/next", Response::redirect(307, elsewhere.url("/far")));
  home.on("GET", "/final", Response::text(200, "home"));
  home.on("GET", "/hop", Response::redirect(301, home.url("/final")));
  elsewhere.on("GET", "/far", Response::text(200, "far"));
  elsewhere.on("GET", "/back", Response::redirect(302, home.url("/final")));

  // Same origin: followed, credentials kept.
  auto same = follow(with_bearer(home.url("/hop")));
  ASSERT_TRUE(same) << same.error().detail;
  EXPECT_EQ(same->body, "home");
  EXPECT_EQ(same->url, home.url("/final"));
  ASSERT_EQ(home.requests().size(), 2u);
  EXPECT_EQ(home.requests()[1].header("Authorization"), "Bearer token-123");
  home.clear_requests();

  // Another origin with credentials attached: refused by default, and nothing reaches the other server.
  auto refused = follow(with_bearer(home.url("/start")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::RedirectRefused);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(refused.error().detail.find("token-123"), std::string::npos);

  // On request, the credentials are dropped and the redirect followed without them.
  RedirectPolicy drop;
  drop.cross_origin = CrossOriginCredentials::Drop;
  auto dropped = follow(with_bearer(home.url("/start")), drop);
  ASSERT_TRUE(dropped) << dropped.error().detail;
  EXPECT_EQ(dropped->body, "far");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  const Request far = elsewhere.requests()[0];
  EXPECT_FALSE(far.header("Authorization"));
  EXPECT_FALSE(far.header("Cookie"));
  EXPECT_FALSE(far.header("X-Api-Key"));
  EXPECT_EQ(far.header("Accept"), "application/json");

  // Once dropped they do not come back when the chain returns to the first origin.
  home.clear_requests();
  auto back = follow(with_bearer(elsewhere.url("/back")), drop);
  ASSERT_TRUE(back) << back.error().detail;
  ASSERT_EQ(home.requests().size(), 1u);
  EXPECT_FALSE(home.requests()[0].header("Authorization"));

  // Without credentials a cross-origin redirect is simply followed.
  HttpRequest plain;
  plain.url = home.url("/start");
  auto anonymous = follow(plain);
  ASSERT_TRUE(anonymous) << anonymous.error().detail;
  EXPECT_EQ(anonymous->body, "far");
}

TEST_F(HttpRedirectTest, RefusesDowngradesLongChainsAndRejectedTargets) {
  FakeHttpsServer server;
  FakeHttpsServer plain({.hosts = {"127.0.0.1"}, .tls = false});
  plain.on("GET", "/", Response::text(200, "plain"));
  server.on("GET", "/downgrade", Response::redirect(302, plain.url("/")));
  server.on("GET", "/loop", Response::redirect(302, "/loop"));
  server.on("GET", "/ftp", Response::redirect(302, "ftp://files.example/x"));
  server.on("GET", "/bad-location", Response::redirect(302, "/a\x01z"));
  server.on("GET", "/no-location", Response{.status = 302});
  server.on("GET", "/to-final", Response::redirect(308, "/final"));
  server.on("GET", "/final", Response::text(200, "final"));

  struct Case {
    const char* name;
    const char* path;
    HttpErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"https to plain http", "/downgrade", HttpErrorKind::RedirectRefused},
      {"endless chain", "/loop", HttpErrorKind::RedirectRefused},
      {"not an http(s) target", "/ftp", HttpErrorKind::RedirectRefused},
      {"Location with a control byte", "/bad-location", HttpErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.url = server.url(c.path);
    auto res = follow(r);
    ASSERT_FALSE(res) << "status " << res->status;
    EXPECT_EQ(res.error().kind, c.kind) << res.error().detail;
  }
  EXPECT_TRUE(plain.requests().empty());

  // The chain limit counts redirects: the first request and at most max_redirects more.
  server.clear_requests();
  HttpRequest loop;
  loop.url = server.url("/loop");
  RedirectPolicy three;
  three.max_redirects = 3;
  EXPECT_FALSE(follow(loop, three));
  EXPECT_EQ(server.requests().size(), 4u);

  // A 3xx without Location is the caller's to judge.
  HttpRequest none;
  none.url = server.url("/no-location");
  auto kept = follow(none);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);

  // The caller's own check sees every target.
  std::vector<std::string> seen;
  RedirectPolicy checked;
  checked.accept_target = [&](std::string_view url) {
    seen.emplace_back(url);
    return false;
  };
  HttpRequest fin;
  fin.url = server.url("/to-final");
  auto vetoed = follow(fin, checked);
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vetoed.error().kind, HttpErrorKind::RedirectRefused);
  EXPECT_EQ(seen, std::vector<std::string>{server.url("/final")});
}

TEST_F(HttpRedirectTest, ChangesMethodOnlyWhereHttpSaysSo) {
  FakeHttpsServer server;
  server.on("POST", "/303", Response::redirect(303, "/landing"));
  server.on("POST", "/302", Response::redirect(302, "/landing"));
  server.on("POST", "/307", Response::redirect(307, "/landing"));
  server.on("POST", "/308", Response::redirect(308, "/landing"));
  auto echo = [](const Request& r) { return Response::text(200, r.method + ":" + r.body); };
  server.on("GET", "/landing", echo);
  server.on("POST", "/landing", echo);

  struct Case {
    const char* path;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/303", "GET:"},
      {"/302", "GET:"},
      {"/307", "POST:payload"},
      {"/308", "POST:payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest r;
    r.method = "POST";
    r.url = server.url(c.path);
    r.body = "payload";
    r.headers.add("Content-Type", "text/plain");
    auto res = follow(r);
    ASSERT_TRUE(res) << res.error().detail;
    EXPECT_EQ(res->body, c.expected);
  }
}

}  // namespace
