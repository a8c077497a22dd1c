// The Google request executor and paged listing: addresses, quota costs, Retry-After, the mapping of every
// answer to a result, token renewal on 401, pacing and deferral through the gate, and paging limits.

#include <gtest/gtest.h>

#include <thread>

#include "quillpost_gmail/transport.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_gmail.hpp"

namespace {

using namespace quillpost_gmail;
using namespace quillpost_gmail::transport;
using fake::FakeGmail;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderErrorKind;
namespace fake_https = quillpost_test_support::fake_https;

// Reads the delay out of the Throttled alternative of the error. std::get throws
// std::bad_variant_access when the error holds another alternative, so a wrong mapping fails the
// calling test instead of yielding a made-up number.
std::uint64_t throttle_seconds(const ProviderError& error) {
  return std::get<ProviderError::Throttled>(error.value).throttle.retry_after.seconds;
}

TEST(GoogleRetryAfter, SecondsClampedAndDefaulted) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t seconds;
  };
  // Numbers that parse are clamped to 1 through 3600: "0" becomes 1 and "7200" becomes 3600, while
  // "+12" is read as 12. A negative number, a bare sign, an empty value, an HTTP date, a fraction
  // or an absent header gives the default of 30. The twenty-three-digit number does not fit in 64
  // bits and also gives 30, not the upper clamp of 3600.
  const Case cases[] = {
      {"0", 1},
      {"7200", 3600},
      {"+12", 12},
      {"12", 12},
      {"-5", 30},
      {"+", 30},
      {"", 30},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 30},
      {std::nullopt, 30},
      {"1.5", 30},
      {"99999999999999999999999", 30},
      {"3600", 3600},
  };
  for (const auto& c : cases) {
    // The header may be absent, and dereferencing an empty optional is undefined, so the trace
    // label tests it first.
    SCOPED_TRACE(c.header ? std::string(*c.header) : "absent");
    EXPECT_EQ(retry_after_seconds(c.header), c.seconds);
  }
}

TEST(GmailQuotaCost, ByMethodAndPath) {
  struct Case {
    const char* method;
    std::vector<std::string> path;
    std::uint32_t cost;
  };
  // The cost depends on the method, the collection and the shape of the path. GET on messages
  // costs 5 but on messages/m1 it costs 20; POST on a message costs 20 when the last segment is
  // trash and 5 when it is modify; DELETE costs 10 for a message and 5 for a draft. The bare GET
  // and the settings path show 100, the same as a send.
  const Case cases[] = {
      {"GET", {}, 100},
      {"GET", {"labels"}, 1},
      {"GET", {"labels", "Label_1"}, 1},
      {"GET", {"profile"}, 1},
      {"GET", {"history"}, 2},
      {"GET", {"messages"}, 5},
      {"GET", {"drafts"}, 5},
      {"GET", {"messages", "m1"}, 20},
      {"GET", {"messages", "m1", "attachments", "a"}, 20},
      {"GET", {"drafts", "r1"}, 20},
      {"POST", {"messages", "send"}, 100},
      {"POST", {"drafts", "send"}, 100},
      {"POST", {"messages", "batchModify"}, 50},
      {"POST", {"messages", "import"}, 25},
      {"POST", {"messages", "insert"}, 25},
      {"POST", {"messages"}, 100},
      {"POST", {"messages", "m1", "trash"}, 20},
      {"POST", {"messages", "m1", "modify"}, 5},
      {"POST", {"drafts"}, 10},
      {"PUT", {"drafts", "r1"}, 15},
      {"DELETE", {"messages", "m1"}, 10},
      {"DELETE", {"drafts", "r1"}, 5},
      {"POST", {"labels"}, 5},
      {"PATCH", {"labels", "Label_1"}, 5},
      {"POST", {"settings", "x"}, 100},
  };
  for (const auto& c : cases) {
    // The first case has an empty path, and front() on an empty vector is undefined, hence the
    // check.
    SCOPED_TRACE(std::string(c.method) + " " + (c.path.empty() ? "" : c.path.front()));
    EXPECT_EQ(request_cost(c.method, c.path), c.cost);
  }
}

TEST(GoogleApiUrl, SegmentsAreEncodedOrRefused) {
  GoogleEndpoints endpoints;
  // The identifier holds characters with a meaning in an address. Escaped, the slash becomes %2F
  // and the question mark %3F, so the identifier stays one path segment and cannot start a query.
  // The query pair uses form encoding instead, where the space turns into a plus sign and the
  // colon into %3A.
  auto url = api_url(endpoints, GoogleApi::Gmail, {"messages", "a/b?c#d%"}, {{"q", "in:inbox after:1"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(
      *url,
      "https://gmail.googleapis.com/gmail/v1/users/me/messages/a%2Fb%3Fc%23d%25?q=in%3Ainbox+after%3A1");
  // With no query pairs the address ends at the path, without a trailing question mark.
  EXPECT_EQ(*api_url(endpoints, GoogleApi::Tasks, {"lists"}, {}),
            "https://tasks.googleapis.com/tasks/v1/lists");
  // Percent-encoding cannot help with these. An empty segment would address the collection itself,
  // and "." and ".." are resolved away by address normalization, so the request would reach
  // another resource. The last value, 4097 characters long, is refused for its length.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", std::string(4097, 'x')}) {
    auto refused = api_url(endpoints, GoogleApi::Gmail, {"messages", bad}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), protocol_error("Invalid Google resource identifier"));
  }
  // The segments are valid here, so the error can come from the configured base address alone. Its
  // text differs from the one for a bad identifier.
  endpoints.gmail = "not a url";
  EXPECT_EQ(api_url(endpoints, GoogleApi::Gmail, {"labels"}, {}).error(),
            protocol_error("Invalid API address"));
}

// Google Test builds a new fixture for each test, so queued answers, recorded requests and token
// counts do not carry over between tests. The members are destroyed in reverse order: the fake
// service goes first, the runtime after it.
class TransportTest : public ::testing::Test {
 protected:
  quillpost_platform::Runtime runtime_;
  FakeGmail gmail_;
};

TEST_F(TransportTest, AnswersMapToResults) {
  struct Case {
    const char* name;
    fake_https::Response response;
    std::optional<ProviderError> error;  // none: success
  };
  // A 403 is told apart by its body. This reason and the RESOURCE_EXHAUSTED status below become a
  // 60 second throttle, accessNotConfigured becomes a protocol error with its own text, and other
  // reasons fall back to PermissionDenied.
  const std::string quota = R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})";
  const std::string disabled = R"({"error":{"errors":[{"reason":"accessNotConfigured"}]}})";
  const std::string other = R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})";
  const std::string exhausted = R"({"error":{"status":"RESOURCE_EXHAUSTED"}})";
  const auto announcing = [](int status, std::string body) {
    auto r = fake_https::Response::json(status, std::move(body));
    // One byte over the 64 MiB limit (67108864). The body passed in stays small, so the outcome
    // hangs on the announced length and not on the amount of data sent.
    r.announce_length = 67108864 + 1;
    return r;
  };
  const std::vector<Case> cases = {
      {"429 with 0", fake_https::Response::retry_after(429, "0"), throttled(1)},
      {"503 with 120", fake_https::Response::retry_after(503, "120"), throttled(120)},
      {"500 without a delay", fake_https::Response::text(500, "oops"), throttled(30)},
      {"403 quota", fake_https::Response::json(403, quota), throttled(60)},
      {"403 exhausted", fake_https::Response::json(403, exhausted), throttled(60)},
      {"403 service off", fake_https::Response::json(403, disabled),
       protocol_error("This Google service is not enabled for this Quillpost build")},
      {"403 other", fake_https::Response::json(403, other), ProviderError::auth(AuthError::PermissionDenied)},
      {"403 not JSON", fake_https::Response::text(403, "no"),
       ProviderError::auth(AuthError::PermissionDenied)},
      {"403 oversized", fake_https::Response::json(403, quota + std::string(16384, ' ')),
       ProviderError::auth(AuthError::PermissionDenied)},
      {"404", fake_https::Response::json(404, "{}"), ProviderError::not_found()},
      {"410", fake_https::Response::json(410, "{}"), ProviderError::not_found()},
      {"409", fake_https::Response::json(409, "{}"), ProviderError::conflict()},
      {"412", fake_https::Response::json(412, "{}"), ProviderError::conflict()},
      {"302", fake_https::Response::redirect(302, "https://elsewhere.example/"),
       protocol_error("Google rejected this operation")},
      {"400", fake_https::Response::json(400, "{}"), protocol_error("Google rejected this operation")},
      {"trailing garbage", fake_https::Response::json(200, "{} x"),
       protocol_error("Invalid Google JSON response")},
      {"empty body", fake_https::Response::text(200, ""), std::nullopt},
      // Only a success is refused for the length it announces; the others map by their status.
      {"200 announcing more than the limit", announcing(200, "{}"), ProviderError::too_large(67108864)},
      {"404 announcing more than the limit", announcing(404, "{}"), ProviderError::not_found()},
      {"409 announcing more than the limit", announcing(409, "{}"), ProviderError::conflict()},
      {"503 announcing more than the limit", announcing(503, "{}"), throttled(30)},
      {"400 announcing more than the limit", announcing(400, "{}"),
       protocol_error("Google rejected this operation")},
      {"403 announcing more than the limit", announcing(403, quota + std::string(16384, ' ')),
       ProviderError::auth(AuthError::PermissionDenied)},
      {"body cut off",
       [] {
         // Leading spaces are legal in JSON, so this body would parse if it arrived whole. The
         // error must therefore come from the connection being cut, and it is reported as a
         // network failure, not as invalid JSON.
         auto r = fake_https::Response::json(200, std::string(4000, ' ') + "{}");
         r.reset_after = 10;
         return r;
       }(),
       ProviderError::network("Incomplete Google response")},
  };
  // One provider serves the whole table, so its request gate keeps state from case to case. With a
  // manual clock the test can step over a delay of 120 seconds without waiting for it.
  auto clock = std::make_shared<quillpost_platform::ManualClock>();
  GmailOptions options;
  options.transport = gmail_.transport_options();
  options.transport.clock = clock;
  auto provider =
      GmailProvider::create(runtime_.executor(), quillpost_contracts::identity::LocalId::from_row(1),
                            gmail_.tokens(), nullptr, options)
          .value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues the answer for the next GET of labels; the request right below consumes it, so the
    // next case starts with nothing left over.
    gmail_.fail_next("GET", "labels", c.response);
    auto result =
        runtime_.block_on(get_json(&provider->transport(), GoogleApi::Gmail, list_of("labels"), {}));
    // Throttled answers defer the next Gmail request: move past that on the test's clock.
    clock->advance(std::chrono::hours(2));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().display_text();
      // The one success in the table is the 200 with an empty body. It yields a JSON null instead
      // of a parse error, so callers must expect null from a successful request.
      EXPECT_TRUE(result->is_null());
    }
  }
}

// The body of an answer mapped by its status alone is not read: the client leaves it on the connection,
// which the next request therefore does not reuse. A successful answer's body is read whole and the
// connection serves the next request.
TEST_F(TransportTest, OnlySuccessfulAndRefusedAnswersHaveTheirBodiesRead) {
  // A separate server is used because this test needs to know which connection carried each
  // request. Tokens still come from the fixture's fake.
  fake_https::FakeHttpsServer::Options named;
  named.hosts = {"gmail.googleapis.com"};
  fake_https::FakeHttpsServer server(named);
  GmailOptions options;
  options.transport = gmail_.transport_options();
  // Requests keep the real host name and port 443 in their address, while the connection itself is
  // made to the local port of the server above.
  quillpost_net::http::ConnectOverride route;
  route.host = "gmail.googleapis.com";
  route.port = 443;
  route.to_port = server.port();
  // Assigning the list replaces the overrides that came with the fixture's options, so Gmail
  // requests go to this server and not to the fixture's one.
  options.transport.http.connect_overrides = {route};
  auto clock = std::make_shared<quillpost_platform::ManualClock>();
  options.transport.clock = clock;
  auto provider =
      GmailProvider::create(runtime_.executor(), quillpost_contracts::identity::LocalId::from_row(1),
                            gmail_.tokens(), nullptr, options)
          .value();
  struct Case {
    const char* name;
    int status;
    bool body_read;
  };
  for (const Case c :
       {Case{"200", 200, true}, Case{"503", 503, false}, Case{"404", 404, false}, Case{"400", 400, false}}) {
    SCOPED_TRACE(c.name);
    auto answer = fake_https::Response::json(c.status, "{}");
    // The body comes in three delayed pieces, 60,002 bytes in total, so most of it is still
    // outstanding when the status arrives. With a short body sent at once, the client could find
    // the whole answer already received, and the connection would tell nothing about whether it
    // was read.
    answer.chunks = {"{", std::string(60000, ' '), "}"};
    answer.chunk_delay = std::chrono::milliseconds(100);
    server.on("GET", "/gmail/v1/users/me/labels", answer);
    server.on("GET", "/gmail/v1/users/me/profile", fake_https::Response::json(200, "{}"));
    // Empties the record so that index 0 below is the labels request and index 1 the profile
    // request of the same round.
    server.clear_requests();
    (void)runtime_.block_on(get_json(&provider->transport(), GoogleApi::Gmail, list_of("labels"), {}));
    clock->advance(std::chrono::hours(2));  // past the delay of a throttled answer
    auto next = runtime_.block_on(get_json(&provider->transport(), GoogleApi::Gmail, list_of("profile"), {}));
    ASSERT_TRUE(next) << next.error().display_text();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Equal connection identifiers mean the second request reused the connection. That is expected
    // for the 200 alone; after a 503, 404 or 400 the unread remainder makes the connection
    // unusable and a new one is opened.
    EXPECT_EQ(requests[0].connection == requests[1].connection, c.body_read);
  }
}

TEST_F(TransportTest, ExpiredTokenIsRenewedOnceForReadsOnly) {
  auto provider = gmail_.provider(runtime_.executor());
  auto& transport = provider->transport();
  // One 401 on a read: renewed and repeated.
  gmail_.fail_next("GET", "profile", fake_https::Response::json(401, "{}"));
  auto read = runtime_.block_on(get_json(&transport, GoogleApi::Gmail, list_of("profile"), {}));
  ASSERT_TRUE(read);
  // The rejected token is reported to the token source before the repeat. Otherwise the source
  // could hand out the same token again and the second try would fail like the first.
  EXPECT_EQ(gmail_.tokens()->invalidated(), std::vector<std::string>{"token-1"});
  EXPECT_EQ(gmail_.count("GET", "profile"), 2u);
  // Two in a row: the read gives up.
  gmail_.fail_next("GET", "profile", fake_https::Response::json(401, "{}"));
  // The two queued answers are used up by the first try and by its repeat with the renewed token.
  // The second 401 is final, which bounds a read at two requests.
  gmail_.fail_next("GET", "profile", fake_https::Response::json(401, "{}"));
  read = runtime_.block_on(get_json(&transport, GoogleApi::Gmail, list_of("profile"), {}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ProviderError::auth(AuthError::AccessTokenExpired));
  // A write is never sent twice.
  gmail_.clear_requests();
  // The request record was just cleared, so the count below covers this write alone. The list of
  // invalidated tokens is kept by the token source and goes on growing.
  gmail_.fail_next("POST", "labels", fake_https::Response::json(401, "{}"));
  GoogleRequest create;
  create.method = "POST";
  create.path = list_of("labels");
  create.body = Json{{"name", "X"}};
  auto written = runtime_.block_on(send_request(&transport, create));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), ProviderError::auth(AuthError::AccessTokenExpired));
  EXPECT_EQ(gmail_.count("POST", "labels"), 1u);
  // One token from the first read, two from the read that gave up and one from the write make
  // four. The write's token is discarded although the write is not repeated, so the next request
  // starts with a fresh one.
  EXPECT_EQ(gmail_.tokens()->invalidated().size(), 4u);
}

TEST_F(TransportTest, BadSegmentSendsNothingAndFetchesNoToken) {
  auto provider = gmail_.provider(runtime_.executor());
  auto result =
      runtime_.block_on(get_json(&provider->transport(), GoogleApi::Gmail, list_of("messages", ".."), {}));
  ASSERT_FALSE(result);
  // No token handed out shows that the address is checked before the token source is asked, so a
  // bad identifier costs neither a token nor a request.
  EXPECT_EQ(gmail_.tokens()->tokens_handed_out(), 0u);
  EXPECT_TRUE(gmail_.requests().empty());
}

TEST_F(TransportTest, ReceivedBytesCountSuccessfulBodiesOnly) {
  auto provider = gmail_.provider(runtime_.executor());
  EXPECT_EQ(provider->received_bytes(), 0u);
  gmail_.fail_next("GET", "profile", fake_https::Response::json(200, R"({"emailAddress":"a@b.c"})"));
  ASSERT_TRUE(runtime_.block_on(get_json(&provider->transport(), GoogleApi::Gmail, list_of("profile"), {})));
  EXPECT_EQ(provider->received_bytes(), 24u);
  gmail_.fail_next("GET", "profile", fake_https::Response::json(404, R"({"error":{"code":404}})"));
  EXPECT_FALSE(runtime_.block_on(get_json(&provider->transport(), GoogleApi::Gmail, list_of("profile"), {})));
  // Still 24: the 404 carried a body too, but error answers leave the counter alone.
  EXPECT_EQ(provider->received_bytes(), 24u);
}

// Pacing: each Gmail request holds back the next by its cost; a throttled answer holds back everything after
// it by its delay. Time is the test's own clock, so nothing here waits for real.
TEST_F(TransportTest, GatePacesByCostAndDefersAfterThrottling) {
  auto clock = std::make_shared<quillpost_platform::ManualClock>();
  GmailOptions options;
  // Sets the pace to 25 ms per quota unit, so the 100 units of a send hold the gate for 100 × 25 =
  // 2500 ms.
  options.transport = gmail_.transport_options(std::chrono::milliseconds(25));
  options.transport.clock = clock;
  auto provider =
      GmailProvider::create(runtime_.executor(), quillpost_contracts::identity::LocalId::from_row(1),
                            gmail_.tokens(), nullptr, options)
          .value();
  auto& transport = provider->transport();
  // The first request starts at once; a send (100 units) then holds the next for 2.5 s.
  GoogleRequest send;
  send.method = "POST";
  send.path = list_of("messages", "send");
  send.body = Json{{"raw", "SGk"}};
  ASSERT_TRUE(runtime_.block_on(send_request(&transport, send)));
  std::optional<Result<Json>> labels;
  // block_on keeps its thread until the request is done, and the request waits for the clock to
  // move. It needs a thread of its own so that this one stays free to advance the clock.
  std::thread waiter(
      [&] { labels = runtime_.block_on(get_json(&transport, GoogleApi::Gmail, list_of("labels"), {})); });
  // Returns once the request is asleep at the gate. Without this step the zero count below could
  // merely mean that the thread had not started yet.
  clock->wait_for_sleepers(1);
  EXPECT_EQ(gmail_.count("GET", "labels"), 0u);
  clock->advance(std::chrono::milliseconds(2499));
  // One millisecond short of 2500 the request must still be asleep; the next step of 1 ms releases
  // it. Together the two steps pin the delay to the exact millisecond.
  EXPECT_EQ(clock->sleeper_count(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  // The thread writes labels through a reference, so it must be joined before the value is read.
  waiter.join();
  // The outer optional says that the thread stored a result, the inner value that the request
  // succeeded.
  ASSERT_TRUE(labels && *labels);
  // Other services never wait on the gate.
  // A 503 with Retry-After 120 defers the next Gmail request by 120 s.
  clock->advance(std::chrono::seconds(1));
  gmail_.fail_next("GET", "profile", fake_https::Response::retry_after(503, "120"));
  // This call runs on the test's own thread, where nobody could advance the clock during a wait.
  // It gets through because the second just added exceeds the 25 ms owed for the one-unit labels
  // request.
  auto throttled_answer = runtime_.block_on(get_json(&transport, GoogleApi::Gmail, list_of("profile"), {}));
  ASSERT_FALSE(throttled_answer);
  EXPECT_EQ(throttle_seconds(throttled_answer.error()), 120u);
  std::optional<Result<Json>> later;
  std::thread next(
      [&] { later = runtime_.block_on(get_json(&transport, GoogleApi::Gmail, list_of("profile"), {})); });
  clock->wait_for_sleepers(1);
  clock->advance(std::chrono::seconds(119));
  // At 119 of 120 seconds the request is still held, far beyond the 25 ms that its predecessor's
  // cost alone would require.
  EXPECT_EQ(clock->sleeper_count(), 1u);
  // Release comes at exactly 120 seconds, so the 25 ms for the cost of the throttled request are
  // not added on top of the announced delay.
  clock->advance(std::chrono::seconds(1));
  next.join();
  EXPECT_TRUE(later && *later);
}

TEST_F(TransportTest, PagingFollowsTokensAndRefusesLoops) {
  auto provider = gmail_.provider(runtime_.executor());
  auto& server = gmail_.server();
  const std::string path = "/gmail/v1/users/me/drafts";
  // Three pages; the caller's own pageToken is replaced, the other pairs keep their order.
  server.on("GET", path, [](const fake_https::Request& r) {
    // The token in the address selects the page, which gives the chain p1, p2, end. The last page
    // carries an empty nextPageToken, and that ends the listing just as a missing one does.
    if (r.target.find("pageToken=p2") != std::string::npos)
      return fake_https::Response::json(200, R"({"drafts":[{"id":"c"}],"nextPageToken":""})");
    if (r.target.find("pageToken=p1") != std::string::npos)
      return fake_https::Response::json(200, R"({"drafts":[{"id":"b"}],"nextPageToken":"p2"})");
    return fake_https::Response::json(200, R"({"drafts":[{"id":"a"}],"nextPageToken":"p1"})");
  });
  PageRequest request{
      GoogleApi::Gmail, list_of("drafts"), {{"maxResults", "1"}, {"pageToken", "p0"}}, "drafts", {}};
  auto items = runtime_.block_on(list_all_pages(&provider->transport(), request));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  // Items are joined in page order: a, b, c.
  EXPECT_EQ((*items)[2]["id"], "c");
  auto requests = server.requests();
  // The address of the last request holds a single pageToken: p2 has taken the place of the
  // caller's p0, and maxResults is still sent in front of it.
  EXPECT_EQ(requests.back().target, path + "?maxResults=1&pageToken=p2");

  // A token seen before ends the listing with an error instead of looping.
  server.on("GET", path,
            fake_https::Response::json(200, R"({"drafts":[{"id":"a"}],"nextPageToken":"same"})"));
  // The first answer hands out the token "same" and the page fetched with it names "same" again.
  // That repeat is the signal to stop, and the items gathered so far are dropped in favor of the
  // error.
  auto looped = runtime_.block_on(list_all_pages(&provider->transport(), request));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), protocol_error("Google pagination did not complete"));

  // A context member that changes between pages.
  server.on("GET", path, [](const fake_https::Request& r) {
    if (r.target.find("pageToken=n") != std::string::npos)
      return fake_https::Response::json(200, R"({"drafts":[],"zone":"B"})");
    return fake_https::Response::json(200, R"({"drafts":[],"zone":"A","nextPageToken":"n"})");
  });
  // Names the member that must have the same value on the pages of one listing. Here the first
  // page says A and the second B, so the pages cannot be treated as one consistent result.
  request.context_key = "zone";
  auto changed = runtime_.block_on(fetch_pages(&provider->transport(), request));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), protocol_error("Google pagination context changed"));

  // An error on a later page is the result, not the items before it.
  server.on("GET", path, [](const fake_https::Request& r) {
    if (r.target.find("pageToken=n") != std::string::npos) return fake_https::Response::json(404, "{}");
    return fake_https::Response::json(200, R"({"drafts":[{"id":"a"}],"nextPageToken":"n"})");
  });
  // The pages of this case have no zone member, so the key from the case before is taken out of
  // the shared request.
  request.context_key.reset();
  auto failed = runtime_.block_on(list_all_pages(&provider->transport(), request));
  ASSERT_FALSE(failed);
  // The later page's 404 keeps its usual mapping, so a caller sees the same error as from a single
  // request and cannot mistake a partial listing for a complete one.
  EXPECT_EQ(failed.error(), ProviderError::not_found());
}

TEST_F(TransportTest, CollectionOverTheSafeLimitIsRefused) {
  auto provider = gmail_.provider(runtime_.executor());
  std::string many = R"({"drafts":[)";
  // The items are bare numbers to keep the page small, about 50 KB for 25,000 of them. The comma
  // is left out before the first one, since JSON allows no leading comma.
  for (int i = 0; i < 25'000; ++i) many += (i ? ",1" : "1");
  many += R"(],"nextPageToken":"N"})";
  auto& server = gmail_.server();
  const std::string path = "/gmail/v1/users/me/drafts";
  // 25,000 + 25,000 passes; a third page of one more item fails.
  server.on("GET", path, [&](const fake_https::Request& r) {
    if (r.target.find("pageToken=N") != std::string::npos) {
      std::string last = many;
      // The second page must name a new token, because a repeated N would end the listing with the
      // pagination error before the limit is reached. Searching with the quotes included finds the
      // token value itself.
      last.replace(last.find("\"N\""), 3, "\"M\"");
      return fake_https::Response::json(200, last);
    }
    if (r.target.find("pageToken=M") != std::string::npos)
      return fake_https::Response::json(200, R"({"drafts":[1]})");
    return fake_https::Response::json(200, many);
  });
  PageRequest request{GoogleApi::Gmail, list_of("drafts"), {}, "drafts", {}};
  auto result = runtime_.block_on(list_all_pages(&provider->transport(), request));
  // The single item on page three brings the total to 50,001. The whole listing is refused instead
  // of being cut to the first 50,000, so the caller never takes a truncated collection for the
  // full one.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), protocol_error("Google collection exceeds the safe synchronization limit"));
}

}  // namespace
