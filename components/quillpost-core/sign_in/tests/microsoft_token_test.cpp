// The Microsoft grant, token answer and token source against a fake identity platform and Graph.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillpost_core/sign_in/microsoft/microsoft.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "sign_in_support.hpp"

namespace quillpost_core::microsoft {
namespace {

namespace fake = quillpost_test_support::fake_https;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using namespace std::chrono_literals;

const std::string kFull =
    "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
    "https://graph.microsoft.com/Calendars.ReadWrite https://graph.microsoft.com/User.Read offline_access";

TEST(MicrosoftGrant, JsonFormAndKey) {
  const Grant grant{1, "client", "user-1", "a@example.com", "0.AAA"};
  EXPECT_EQ(encode_grant(grant),
            R"({"version":1,"client":"client","user":"user-1","email":"a@example.com","refresh":"0.AAA"})");
  EXPECT_EQ(
      decode_grant(
          R"({"user":"user-1","refresh":"0.AAA","version":1,"x":2,"email":"a@example.com","client":"client"})"),
      grant);
  EXPECT_FALSE(
      decode_grant(R"({"version":1,"client":"c","user":"u","email":"e","refresh":"r","refresh":"r"})"));
  EXPECT_FALSE(decode_grant(R"({"version":256,"client":"c","user":"u","email":"e","refresh":"r"})"));
  EXPECT_EQ(decode_grant(R"({"version":2,"client":"c","user":"u","email":"e","refresh":"r"})")->version, 2);
  EXPECT_NE(microsoft_credential_key("p", "client-a", "user"),
            microsoft_credential_key("p", "client-b", "user"));
  EXPECT_NE(microsoft_credential_key("p", "c", "u"), microsoft_credential_key("q", "c", "u"));
}

TEST(MicrosoftRefreshClient, AClientThatCannotBeBuiltKeepsOnlyTheRetryableFlag) {
  EXPECT_EQ(refresh_unavailable_error(CoreError{"Network", "socket: no buffer space (105)", true}),
            ProviderError::network("Microsoft authorization temporarily unavailable"));
  EXPECT_EQ(refresh_unavailable_error(protocol_error("Microsoft sign-in returned an invalid response")),
            ProviderError::auth(AuthError::SignInRequired));
}

TEST(MicrosoftTokenAnswer, PermissionsAndShape) {
  auto answer = [](std::string scope, std::string extra = "") {
    return R"({"token_type":"Bearer","access_token":"eyJ0","expires_in":3600,"scope":")" + scope + "\"" +
           extra + "}";
  };
  EXPECT_TRUE(parse_token_response(answer(kFull), true));
  EXPECT_EQ(parse_token_response(answer("https://graph.microsoft.com/Mail.Read User.Read"), true)
                .error()
                .code.name(),
            "PermissionDenied");
  EXPECT_TRUE(parse_token_response(answer("https://graph.microsoft.com/Mail.Read User.Read"), false));
  EXPECT_EQ(parse_token_response(answer("Mail.Read User.Read Mail.Send"), false).error().code.name(),
            "PermissionDenied");
  EXPECT_EQ(parse_token_response(answer(kFull, R"(,"refresh_token":7)"), true).error(),
            protocol_error("Microsoft sign-in returned an invalid response"));
  EXPECT_EQ(
      parse_token_response(R"({"token_type":"mac","access_token":"x","expires_in":3600,"scope":""})", true)
          .error()
          .code.name(),
      "Protocol");
}

// The checks of a token answer run in a fixed order: the token type, then what was granted, then the
// tokens and their lifetime; so an answer without the permissions is refused as such whatever else it
// lacks. The scope's pieces lie between runs of any Unicode white space.
TEST(MicrosoftTokenAnswer, PermissionsAreCheckedBeforeTheTokens) {
  const std::string denied = "PermissionDenied";
  const std::string invalid = "Protocol";
  const std::string ok = "ok";
  struct Case {
    const char* what;
    std::string body;
    bool full;
    std::string expect;
  };
  const std::string tokens = R"("access_token":"eyJ0","expires_in":3600)";
  const Case cases[] = {
      {"no scope, full", R"({"token_type":"Bearer",)" + tokens + "}", true, denied},
      {"no scope, read-only", R"({"token_type":"Bearer",)" + tokens + "}", false, denied},
      {"scope not a text", R"({"token_type":"Bearer","scope":7,)" + tokens + "}", false, denied},
      {"no permissions and no token", R"({"token_type":"Bearer"})", false, denied},
      {"read-only grant with Mail.Send, no token",
       R"({"token_type":"Bearer","scope":"Mail.Read User.Read Mail.Send"})", false, denied},
      {"read-only grant with Mail.Send, bad lifetime",
       R"({"token_type":"Bearer","scope":"Mail.Read User.Read Mail.Send","access_token":"x","expires_in":0})",
       false, denied},
      {"full grant without a token", R"({"token_type":"Bearer","scope":")" + kFull + R"("})", true, invalid},
      {"type before permissions", R"({"token_type":"MAC"})", false, invalid},
      {"not an object", R"(["token_type","Bearer"])", false, invalid},
      {"no-break space between pieces",
       R"({"token_type":"bearer","scope":"Mail.Read\u00a0User.Read",)" + tokens + "}", false, ok},
      {"a run of em and ideographic spaces and a line feed",
       R"({"token_type":"BEARER","scope":" Mail.Read \u2003\u3000\n User.Read ",)" + tokens + "}", false, ok},
      {"Mail.Send after a line separator",
       R"({"token_type":"Bearer","scope":"Mail.Read User.Read\u2028Mail.Send",)" + tokens + "}", false,
       denied},
      {"white space only", R"({"token_type":"Bearer","scope":"\u3000 ",)" + tokens + "}", false, denied},
      // A member given twice counts with the value given last, as for any JSON object read here.
      {"a token type given twice, the last one Bearer",
       R"({"token_type":"MAC","token_type":"Bearer","scope":"Mail.Read User.Read",)" + tokens + "}", false,
       ok},
      {"a scope given twice, the last one without Mail.Read",
       R"({"token_type":"Bearer","scope":"Mail.Read User.Read","scope":"User.Read",)" + tokens + "}", false,
       denied},
  };
  for (const auto& c : cases) {
    auto answer = parse_token_response(c.body, c.full);
    EXPECT_EQ(answer ? ok : std::string(answer.error().code.name()), c.expect) << c.what;
    if (!answer && c.expect == denied) {
      EXPECT_EQ(answer.error().message, "Microsoft did not grant the requested permissions") << c.what;
    }
  }
}

class MicrosoftRefresh : public ::testing::Test {
 protected:
  MicrosoftRefresh()
      : server_(
            fake::FakeHttpsServer::Options{.hosts = {"login.microsoftonline.com", "graph.microsoft.com"}}) {
    fake::TestCa::shared().export_to_environment();
    server_.on("POST", "/organizations/oauth2/v2.0/token", [this](const fake::Request& r) {
      std::lock_guard lock(mutex_);
      std::string refresh;
      for (auto& [name, value] : quillpost_net::form::decode(r.body))
        if (name == "refresh_token") refresh = value;
      if (refresh != live_refresh_) return fake::Response::json(400, R"({"error":"invalid_grant"})");
      nlohmann::json body{{"token_type", "Bearer"},
                          {"access_token", "eyJ-" + std::to_string(++issued_)},
                          {"expires_in", expires_in_},
                          {"scope", kFull}};
      if (rotate_) {
        live_refresh_ = "0.rotated-" + std::to_string(issued_);
        body["refresh_token"] = live_refresh_;
      }
      return fake::Response::json(200, body.dump());
    });
    server_.on("GET", "/v1.0/me", [this](const fake::Request&) {
      std::lock_guard lock(mutex_);
      if (profile_answer_) return *profile_answer_;
      return fake::Response::json(
          200,
          nlohmann::json{{"id", profile_id_}, {"mail", ""}, {"userPrincipalName", "a@example.com"}}.dump());
    });
    quillpost_net::http::HttpClientOptions options;
    for (auto host : {"login.microsoftonline.com", "graph.microsoft.com"})
      options.connect_overrides.push_back(
          {.host = host, .port = 443, .to_host = "127.0.0.1", .to_port = server_.port()});
    http_ = quillpost_net::http::HttpClient::create(runtime_.executor(), options).value();
    graph_options_.http.connect_overrides = options.connect_overrides;
  }

  std::shared_ptr<MicrosoftTokenSource> source() {
    return std::make_shared<MicrosoftTokenSource>(MicrosoftTokenSource::Parts{
        .user_id = "user-1",
        .client_id = "client",
        .credential_key = key_,
        .credentials = keychain_,
        .shared = shared_,
        .full_access = true,
        .endpoints = {},
        .http = http_,
        .profile = quillpost_graph::identity_reader(runtime_.executor(), graph_options_),
        .blocking_pool = &runtime_.blocking_pool(),
        .clock = clock_,
    });
  }
  void store(const std::string& refresh) {
    ASSERT_TRUE(
        keychain_->store_secret(key_, encode_grant({1, "client", "user-1", "a@example.com", refresh})));
    live_refresh_ = refresh;
  }
  std::string stored_refresh() { return decode_grant(keychain_->entries().at(key_))->refresh; }
  std::size_t token_requests() {
    std::size_t n = 0;
    for (auto& r : server_.requests()) n += r.path == "/organizations/oauth2/v2.0/token";
    return n;
  }

  quillpost_platform::Runtime runtime_;
  fake::FakeHttpsServer server_;
  std::mutex mutex_;
  std::string live_refresh_;
  std::string profile_id_ = "user-1";
  std::uint64_t expires_in_ = 3600;
  bool rotate_ = false;
  int issued_ = 0;
  std::optional<fake::Response> profile_answer_;
  std::shared_ptr<quillpost_net::http::HttpClient> http_;
  quillpost_graph::GraphOptions graph_options_;
  std::string key_ = microsoft_credential_key(std::string(64, 'a'), "client", "user-1");
  std::shared_ptr<testing::SwitchableKeychain> keychain_ = std::make_shared<testing::SwitchableKeychain>();
  std::shared_ptr<MicrosoftTokenState> shared_ = std::make_shared<MicrosoftTokenState>();
  std::shared_ptr<quillpost_platform::ManualClock> clock_ =
      std::make_shared<quillpost_platform::ManualClock>();
};

TEST_F(MicrosoftRefresh, RefreshesProvesTheUserAndCaches) {
  store("0.first");
  auto tokens = source();
  auto first = runtime_.block_on(tokens->access_token());
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_EQ(runtime_.block_on(tokens->access_token()), first);
  EXPECT_EQ(token_requests(), 1u);
  runtime_.block_on(tokens->invalidate_token(*first));
  EXPECT_NE(runtime_.block_on(tokens->access_token()), first);

  profile_id_ = "someone-else";
  EXPECT_EQ(runtime_.block_on(source()->access_token()).error(),
            ProviderError::auth(AuthError::PermissionDenied));
}

// The profile that proves a refreshed token's user is read as every Graph request is: a refused read
// names Graph's error code, a body broken off is an interrupted response, and nothing is cached.
TEST_F(MicrosoftRefresh, TheProfileReadSpeaksAsEveryGraphRead) {
  store("0.first");
  const auto graph_error = [](int status, const std::string& code) {
    return fake::Response::json(
        status, nlohmann::json{{"error", {{"code", code}, {"message", "The request failed."}}}}.dump());
  };
  fake::Response broken = fake::Response::json(200, R"({"id":"user-1","mail":"a@example.com"})");
  broken.reset_after = 5;
  const std::pair<fake::Response, ProviderError> cases[] = {
      {graph_error(400, "ErrorInvalidUser"),
       ProviderError::protocol("Microsoft Graph rejected the request (HTTP 400, ErrorInvalidUser)")},
      {graph_error(400, "Invalid-User"),
       ProviderError::protocol("Microsoft Graph rejected the request (HTTP 400)")},
      {broken, ProviderError::network("Microsoft response interrupted")},
      {fake::Response::json(200, "{"),
       ProviderError::protocol("Invalid Microsoft Graph response or continuation")},
  };
  for (const auto& [answer, expected] : cases) {
    {
      std::lock_guard lock(mutex_);
      profile_answer_ = answer;
    }
    EXPECT_EQ(runtime_.block_on(source()->access_token()).error().display_text(), expected.display_text());
  }
  {
    std::lock_guard lock(mutex_);
    profile_answer_ = fake::Response::retry_after(429, "0");
  }
  auto throttled = runtime_.block_on(source()->access_token());
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error().throttle()->retry_after.seconds, 1u);
  {
    std::lock_guard lock(mutex_);
    profile_answer_.reset();
  }
  EXPECT_TRUE(runtime_.block_on(source()->access_token()));
}

// A token is reused until 60 s before its stated end; one of 60 s or less is not reused at all.
TEST_F(MicrosoftRefresh, ATokenIsReusedUntilSixtySecondsBeforeItsEnd) {
  struct Case {
    std::uint64_t expires_in;
    std::chrono::seconds reused_for;
  };
  for (const auto& c : {Case{3600, 3540s}, Case{90, 30s}, Case{61, 1s}, Case{60, 0s}, Case{1, 0s}}) {
    SCOPED_TRACE(c.expires_in);
    store("0.first");
    expires_in_ = c.expires_in;
    auto tokens = source();
    const auto before = token_requests();
    auto first = runtime_.block_on(tokens->access_token());
    ASSERT_TRUE(first);
    if (c.reused_for > 0s) {
      clock_->advance(c.reused_for - 1s);
      EXPECT_EQ(runtime_.block_on(tokens->access_token()), first);
      EXPECT_EQ(token_requests(), before + 1);
      clock_->advance(1s);
    }
    EXPECT_NE(runtime_.block_on(tokens->access_token()), first);
    EXPECT_EQ(token_requests(), before + 2);
  }
}

// A keychain that refuses a read or the write of a rotated grant fails the refresh: Network while the
// keychain calls its error retryable, a new sign-in otherwise. A refused rotation is lost; the old grant
// stays stored and no token is handed out.
TEST_F(MicrosoftRefresh, ARefusingKeychainFailsTheRefreshAndARefusedRotationIsLost) {
  const auto unavailable = ProviderError::network("Microsoft authorization temporarily unavailable");
  const auto sign_in = ProviderError::auth(AuthError::SignInRequired);
  store("0.first");
  for (const bool retryable : {false, true}) {
    keychain_->retryable = retryable;
    keychain_->fail_reads = true;
    EXPECT_EQ(runtime_.block_on(source()->access_token()).error(), retryable ? unavailable : sign_in);
    keychain_->fail_reads = false;
  }

  rotate_ = true;
  for (const bool retryable : {true, false}) {
    keychain_->retryable = retryable;
    keychain_->fail_writes = true;
    const std::string before = stored_refresh();
    auto tokens = source();
    EXPECT_EQ(runtime_.block_on(tokens->access_token()).error(), retryable ? unavailable : sign_in);
    EXPECT_EQ(stored_refresh(), before);
    EXPECT_NE(live_refresh_, before);
    keychain_->fail_writes = false;
    // Nothing was cached and the stored grant is the retired one.
    EXPECT_EQ(runtime_.block_on(tokens->access_token()).error(), sign_in);
    store(live_refresh_);
  }
  const auto before = token_requests();
  ASSERT_TRUE(runtime_.block_on(source()->access_token()));
  EXPECT_EQ(stored_refresh(), live_refresh_);
  EXPECT_EQ(token_requests(), before + 1);
}

}  // namespace
}  // namespace quillpost_core::microsoft
