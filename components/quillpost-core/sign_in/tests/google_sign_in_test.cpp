// The Google browser sign-in end to end against the fake Google, with the xdg-open stand-in playing the
// browser, and the loopback receiver's rules one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quillpost_core/sign_in/google_oauth/sign_in.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "sign_in/loopback.hpp"
#include "sign_in_support.hpp"

namespace quillpost_core::google_oauth {
namespace {

using testing::FakeGoogle;
using testing::kGoogleClient;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sends raw bytes to 127.0.0.1:port and answers what came back before the server closed.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  // The context is never run, because every call on the socket below blocks. Connect and write use
  // the throwing forms, so a port where nobody listens ends the test with an exception instead of
  // an empty answer.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(bytes));
  std::string answer;
  boost::system::error_code error;
  // Reads until the server closes. Asio reports even a normal end of stream as an error, so the
  // error code is taken here to keep it from being thrown, and whatever arrived before the close
  // is returned.
  asio::read(socket, asio::dynamic_buffer(answer), error);
  return answer;
}

// Feeds whole requests as text to the judge, with no socket involved. The refused rows mostly
// differ from a good request in one detail, so a row that fails points at the rule that changed.
TEST(GoogleCallback, RequestRules) {
  const sign_in::CallbackRules rules{.host = "127.0.0.1:5000",
                                     .path = "/oauth/google/callback",
                                     .state = "st",
                                     .ascii_code = true,
                                     .success_body = "ok"};
  // Ends the request line and adds the blank line that closes the head. Each header passed in must
  // bring its own line end; passing an empty text therefore gives a well-formed request with no
  // Host at all.
  auto request = [](std::string line, std::string headers = "Host: 127.0.0.1:5000\r\n") {
    return line + "\r\n" + headers + "\r\n";
  };
  using K = sign_in::CallbackKind;
  struct Case {
    std::string bytes;
    K kind;
  };
  const std::string good = "GET /oauth/google/callback?state=st&code=4/abc HTTP/1.1";
  // Some rows sit on a boundary. A code of 2048 characters passes and one of 2049 does not; a
  // Content-Length of 0 passes because it announces no body, while 1 is refused. A repeated code
  // is refused even when both values are equal, and "a+b" is refused because a plus sign in form
  // text stands for a space.
  const Case cases[] = {
      {request(good), K::Code},
      {request("GET /oauth/google/callback?state=st&error=access_denied HTTP/1.1"), K::Denied},
      {request("GET /oauth/google/callback?state=st&error= HTTP/1.1"), K::Invalid},
      {request("GET /oauth/google/callback?state=st&error=x&code=y HTTP/1.1"), K::Invalid},
      {request("GET /oauth/google/callback?state=st HTTP/1.1"), K::Invalid},
      {request("GET /oauth/google/callback?state=other&code=4/abc HTTP/1.1"), K::Invalid},
      {request("GET /oauth/google/callback?state=st&code=a&code=a HTTP/1.1"), K::Invalid},
      {request("GET /oauth/google/callback?state=st&code=a+b HTTP/1.1"), K::Invalid},
      {request("GET /oauth/google/callback?state=st&code=" + std::string(2048, 'c') + " HTTP/1.1"), K::Code},
      {request("GET /oauth/google/callback?state=st&code=" + std::string(2049, 'c') + " HTTP/1.1"),
       K::Invalid},
      {request("GET /oauth/google/callback?state=st&code=4/abc HTTP/1.0"), K::Invalid},
      {request("POST /oauth/google/callback?state=st&code=4/abc HTTP/1.1"), K::Invalid},
      {request("GET  /oauth/google/callback?state=st&code=4/abc HTTP/1.1"), K::Invalid},
      {request("GET //oauth/google/callback?state=st&code=4/abc HTTP/1.1"), K::Invalid},
      {request("GET /OAuth/google/callback?state=st&code=4/abc HTTP/1.1"), K::Invalid},
      {request("GET /oauth/google/callback?state=st&code=4/abc#f HTTP/1.1"), K::Invalid},
      // The target is read as a URL against the callback address: dot segments name the callback too, a
      // target that the URL reader takes for another host does not.
      {request("GET /oauth/x/../google/./callback?state=st&code=4/abc HTTP/1.1"), K::Code},
      {request("GET /\\example.com/oauth/google/callback?state=st&code=4/abc HTTP/1.1"), K::Invalid},
      {request(good, "Host: localhost:5000\r\n"), K::Invalid},
      {request(good, ""), K::Invalid},
      {request(good, "Host: 127.0.0.1:5000\r\nHost: 127.0.0.1:5000\r\n"), K::Invalid},
      {request(good, "Host: 127.0.0.1:5000\r\nContent-Length: 0\r\n"), K::Code},
      {request(good, "Host: 127.0.0.1:5000\r\nContent-Length: 1\r\n"), K::Invalid},
      {request(good, "Host: 127.0.0.1:5000\r\nTransfer-Encoding: chunked\r\n"), K::Invalid},
      {request(good, "Host: 127.0.0.1:5000\r\nbroken\r\n"), K::Invalid},
      {request(good) + "x", K::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in::judge_request(c.bytes, rules).kind, c.kind) << c.bytes;
  // The table compares only the kind, so this checks that the code itself comes through whole,
  // with its slash.
  EXPECT_EQ(sign_in::judge_request(request(good), rules).code, "4/abc");
}

// The query is form text: bytes that are no UTF-8 read as U+FFFD, one for each broken sequence.
TEST(SignInCallback, TheQueryIsReadAsFormText) {
  // With ascii_code false, codes outside ASCII can be accepted, which the rows below need: the
  // replacement character is itself not ASCII.
  const sign_in::CallbackRules rules{.host = "127.0.0.1:5000",
                                     .path = "/callback",
                                     .state = "st",
                                     .ascii_code = false,
                                     .success_body = "ok"};
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string query;
    std::string code;  // empty: refused
  };
  // The state is compared after decoding, so "s%74" matches "st". E2 82 is the start of a
  // three-byte character and yields one replacement, not two. In C3 28 the second byte cannot
  // continue the first, so it survives as "(". C2 A0 is valid UTF-8 for a no-break space and is
  // still refused.
  const Case cases[] = {
      {"state=s%74&code=a%2Fb", "a/b"},
      {"state=st&code=%FF", replacement},
      {"state=st&code=x%E2%82", "x" + replacement},
      {"state=st&code=%E2%82%AC", "\xE2\x82\xAC"},
      {"state=st&code=%C3%28", replacement + "("},
      {"state=st&code=%C2%A0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto outcome = sign_in::parse_callback_query(c.query, rules);
    // An empty expected code stands for refusal, so the next check also makes sure that a refused
    // query hands out no code.
    EXPECT_EQ(outcome.kind, c.code.empty() ? sign_in::CallbackKind::Invalid : sign_in::CallbackKind::Code);
    EXPECT_EQ(outcome.code, c.code);
  }
}

TEST(GoogleCallback, PkceAndStateShapes) {
  const std::string verifier = sign_in::random_token(32);
  const std::string state = sign_in::random_token(16);
  // The argument counts random bytes, not characters. Base64 carries six bits a character and the
  // padding is dropped: 32 bytes are 256 bits, which need 43 characters, and 16 bytes are 128
  // bits, which need 22.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  // Both texts travel in URLs, so only the URL-safe base64 alphabet may appear. The lambda takes
  // unsigned char because std::isalnum is undefined for negative values, which a plain char can
  // hold.
  for (const auto& text : {verifier, state})
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) {
      return std::isalnum(c) != 0 || c == '-' || c == '_';
    })) << text;
  // Computed independently (Python's hashlib and base64.urlsafe_b64encode, padding removed).
  EXPECT_EQ(sign_in::pkce_challenge("dBjftJeZ4CVP-mJ92K1uqeUpQYHLLCUd4qGyDKl2gFQ"),
            "PO4HzJBPFXkhIDo-UGNrWRO261De6OC3wW0iMONruPM");
}

// Gives each test its own runtime, fake Google, keychain and hand-moved clock, joined by one
// client in oauth_. Tests either call sign_in for the whole flow, or call start and
// await_in_background themselves when something has to happen between the two.
class GoogleSignIn : public ::testing::Test {
 protected:
  GoogleSignIn() {
    oauth_ =
        testing::make_google_oauth(runtime_, google_, keychain_, clock_, kGoogleClient, google_full_scopes());
    google_.set_user({"sub-1", "a@example.com", true, ""});
    const std::string path = std::string(QP_FAKE_BIN_DIR) + ":" + saved_path_;
    setenv("PATH", path.c_str(), 1);
    setenv("QP_XDG_OPEN_BROWSE", "wait", 1);
    setenv("QP_XDG_OPEN_CONNECT_TO", google_.connect_to().c_str(), 1);
  }
  // Restores PATH for whichever test follows in this process. The last test points PATH at a
  // directory that does not exist and relies on this to put it back.
  ~GoogleSignIn() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("QP_XDG_OPEN_BROWSE");
    unsetenv("QP_XDG_OPEN_CONNECT_TO");
  }

  // Runs only the first half of a sign-in: it returns once the authorization address is ready,
  // before any browser is opened. Unless the client has a fixed redirect address, the pending
  // sign-in holds an open loopback listener.
  std::expected<PendingGoogleSignIn, CoreError> start(std::optional<GoogleIdentity> expected = std::nullopt,
                                                      std::optional<std::string> hint = std::nullopt) {
    return runtime_.block_on(start_google_sign_in(expected, hint, oauth_, google_full_scopes()));
  }

  // The completion of a started sign-in, waiting in the background on its loopback listener.
  std::future<std::expected<GoogleIdentity, CoreError>> await_in_background(PendingGoogleSignIn pending) {
    // The promise is shared with the coroutine, which may still be running after this function has
    // returned.
    auto done = std::make_shared<std::promise<std::expected<GoogleIdentity, CoreError>>>();
    auto result = done->get_future();
    // The lambda captures nothing and receives its data as parameters on purpose. Parameters are
    // moved into the coroutine's frame and live as long as it does, whereas captures would be gone
    // with the temporary lambda while the coroutine is still suspended.
    runtime_.spawn([](PendingGoogleSignIn p, auto promise) -> asio::awaitable<void> {
      promise->set_value(co_await await_google_sign_in(std::move(p)));
    }(std::move(pending), done));
    return result;
  }

  // The whole flow: start, browser, completion.
  std::expected<GoogleIdentity, CoreError> sign_in(std::optional<GoogleIdentity> expected = std::nullopt) {
    auto pending = start(expected);
    if (!pending) return std::unexpected(pending.error());
    // The stand-in browser only returns once the loopback answered, so the completion must already wait.
    auto url = pending->authorization_url;
    // The address was copied out first because the pending sign-in is moved away here and must not
    // be read afterwards.
    auto result = await_in_background(std::move(*pending));
    auto opened = open_in_browser(url);
    if (!opened) return std::unexpected(opened.error());
    // The limit is 30 seconds of real time, since the fixture's clock stands still. When it is
    // exceeded, advancing that clock past the sign-in's lifetime lets the waiting coroutine end
    // with a timeout, so that the get below returns instead of blocking the test run.
    if (result.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the sign-in did not complete";
      clock_->advance(kSignInLifetime);
    }
    return result.get();
  }

  // The keychain entry name under this client for a Google user. The result is dereferenced
  // without a check, so pass only a subject and address that google_credential_key accepts.
  std::string key(const std::string& subject = "sub-1", const std::string& email = "a@example.com") {
    return *google_credential_key(*oauth_, subject, email);
  }

  // Initialised before the constructor's body runs, so it holds PATH as it was before the change.
  // PATH must be set in the environment of the test run.
  const std::string saved_path_ = std::getenv("PATH");
  quillpost_platform::Runtime runtime_;
  FakeGoogle google_;
  std::shared_ptr<testing::SwitchableKeychain> keychain_ = std::make_shared<testing::SwitchableKeychain>();
  // Time on this clock moves only when a test advances it, so a deadline minutes away can pass at
  // once and none passes by accident on a slow machine.
  std::shared_ptr<quillpost_platform::ManualClock> clock_ =
      std::make_shared<quillpost_platform::ManualClock>();
  // Declared last, so the fixture lets go of the client before the runtime, fake server, keychain
  // and clock it was made with are destroyed.
  std::shared_ptr<GoogleOAuth> oauth_;
};

// The reads of the user information and the Gmail profile: a status other than 2xx is decided by the
// status alone, its body left unread; a successful body is bounded at 64 KiB.
TEST_F(GoogleSignIn, ResourceReadsMapTheStatusBeforeAnyBody) {
  namespace fake = quillpost_test_support::fake_https;
  const CoreError invalid = config_invalid_error();
  // The body would be 2002 bytes, far below the bound, so the only thing wrong with this answer is
  // that the connection breaks. That has to be reported as a network failure, not as an invalid
  // answer.
  auto broken = fake::Response::json(200, std::string(2000, ' ') + "{}");
  broken.reset_after = 5;
  struct Case {
    const char* name;
    fake::Response answer;
    std::expected<std::string, CoreError> expected;
  };
  // The bound is inclusive: 65536 bytes pass and 65537 are refused. The 401 and 503 rows carry
  // 70000 bytes, beyond the bound, so reading their bodies first would give the invalid answer
  // instead of the error for the status. The redirect is refused, not followed.
  const Case cases[] = {
      {"empty 204", fake::Response::text(204, ""), std::string()},
      {"64 KiB", fake::Response::oversize(65536), std::string(65536, 'x')},
      {"one byte more", fake::Response::oversize(65537), std::unexpected(invalid)},
      {"redirect", fake::Response::redirect(302, "https://example.com/"), std::unexpected(invalid)},
      {"refused with a long body", fake::Response::text(401, std::string(70000, 'e')),
       std::unexpected(
           core_error("AuthRequired", "Google access has expired or was revoked. Sign in again.", false))},
      {"forbidden", fake::Response::text(403, "no"),
       std::unexpected(core_error(
           "PermissionRequired",
           "Google did not allow access to this mailbox. Check permissions or contact your administrator.",
           false))},
      {"unavailable with a long body", fake::Response::text(503, std::string(70000, 'e')),
       std::unexpected(core_error("Throttled", "Google is temporarily unavailable. Try again later.", true))},
      {"bad request", fake::Response::text(400, "no"), std::unexpected(invalid)},
      {"broken off", broken,
       std::unexpected(core_error("Network", "Could not contact Google. Try again.", true))},
  };
  for (const auto& c : cases) {
    google_.server().on("GET", "/v1/userinfo", c.answer);
    auto body = runtime_.block_on(fetch_google_resource(oauth_, oauth_->endpoints().userinfo, "ya29.t"));
    EXPECT_EQ(body, c.expected) << c.name;
  }
}

TEST_F(GoogleSignIn, AuthorizationAddressCarriesPkceAndTheRequestedScopes) {
  auto pending = start(std::nullopt, std::string("  someone@example.com "));
  ASSERT_TRUE(pending) << pending.error().message;
  const auto& url = pending->authorization_url;
  ASSERT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?"));
  auto query = quillpost_net::form::decode(url.substr(url.find('?') + 1));
  std::vector<std::string> names;
  for (auto& [name, value] : query) names.push_back(name);
  // The order of the fields is fixed here because the checks below pick them by position: 3 is the
  // challenge, 5 the redirect address, 6 the scopes, 8 the prompt and 9 the hint, which arrives
  // without the spaces around it.
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "state", "code_challenge",
                                             "code_challenge_method", "redirect_uri", "scope", "access_type",
                                             "prompt", "login_hint"}));
  EXPECT_EQ(query[3].second, sign_in::pkce_challenge(pending->pkce_verifier));
  EXPECT_EQ(query[5].second, pending->redirect_url);
  EXPECT_TRUE(pending->redirect_url.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(
      quillpost_net::form::decode("s=" + quillpost_net::form::encode_component(query[6].second))[0].second,
      query[6].second);
  // The requested scopes must not include access to the whole mailbox, which Google names by this
  // address.
  EXPECT_EQ(query[6].second.find("https://mail.google.com/"), std::string::npos);
  EXPECT_EQ(query[8].second, "consent");
  EXPECT_EQ(query[9].second, "someone@example.com");
  // Only the challenge may leave the program. With the verifier in the address, anyone who saw the
  // address and the code could redeem the code, and PKCE would protect nothing.
  EXPECT_EQ(url.find(pending->pkce_verifier), std::string::npos);

  // A hint of nothing but spaces counts as none and is not an error. With no address to suggest,
  // the prompt also asks Google to show its account chooser.
  auto blank = start(std::nullopt, std::string("   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->authorization_url.find("login_hint"), std::string::npos);
  EXPECT_NE(blank->authorization_url.find("prompt=consent+select_account"), std::string::npos);
  // The first sign-in is still pending and holds its port, so the second must have been given a
  // listener of its own.
  EXPECT_NE(blank->redirect_url, pending->redirect_url);
}

// A registration with a redirect address of its own (Google's form for an app of another platform): the
// client asks for the six scopes without tasks, may name its installation by a "mobile-" key, and its
// sign-in sends the browser to that address instead of a loopback listener, which nothing here receives.
TEST_F(GoogleSignIn, AFixedRedirectAddressTakesThePlaceOfTheListener) {
  const std::string fixed = "com.googleusercontent.apps.1234-abc:/oauth2redirect";
  const std::string mobile_key = "mobile-0f8e2c1a-7b3d-4e5f-9a6b-c7d8e9f0a1b2";
  GoogleOAuth::Parts parts = oauth_->parts();
  // The same parts without a fixed redirect address give the full scopes, so the shorter list
  // below is due to that address.
  EXPECT_EQ(desktop_google_oauth(parts).value()->scopes(), google_full_scopes());
  parts.registration.fixed_redirect_uri = quillpost_net::url::parse(fixed).value();
  parts.profile_key = mobile_key;
  auto mobile = desktop_google_oauth(parts);
  ASSERT_TRUE(mobile) << mobile.error().message;
  // Drops the last scope, so this relies on the tasks scope standing at the end of the full list.
  // A scope added after it would break the comparison.
  const std::vector<std::string> six(google_full_scopes().begin(), google_full_scopes().end() - 1);
  EXPECT_EQ((*mobile)->scopes(), six);
  EXPECT_EQ(google_mobile_scopes(), six);
  EXPECT_EQ((*mobile)->profile_key(), mobile_key);

  auto pending =
      runtime_.block_on(start_google_sign_in(std::nullopt, std::nullopt, *mobile, (*mobile)->scopes()));
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(pending->listener, nullptr);
  EXPECT_EQ(pending->redirect_url, fixed);
  const auto& url = pending->authorization_url;
  auto query = quillpost_net::form::decode(url.substr(url.find('?') + 1));
  // Guards the two lookups by position that follow; reading past the end would crash the test
  // instead of failing it.
  ASSERT_GE(query.size(), 7u);
  EXPECT_EQ(query[5], (std::pair<std::string, std::string>{"redirect_uri", fixed}));
  std::string joined;
  for (const auto& scope : six) joined += (joined.empty() ? "" : " ") + scope;
  EXPECT_EQ(query[6], (std::pair<std::string, std::string>{"scope", joined}));

  // The browser: Google answers with the code at the fixed address, which goes to no listener here.
  const std::string results = ::testing::TempDir() + "/fixed-redirect-results";
  // Clears what an earlier run may have left, so that the line read below comes from this browser
  // call.
  std::remove(results.c_str());
  setenv("QP_XDG_OPEN_RESULT", results.c_str(), 1);
  auto opened = open_in_browser(url);
  unsetenv("QP_XDG_OPEN_RESULT");
  ASSERT_TRUE(opened) << opened.error().message;
  std::ifstream in(results);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // Shows that Google did issue a code and sent it to the fixed address with the right state. The
  // failure below is therefore not caused by a refused authorization.
  EXPECT_TRUE(line.starts_with("302 " + fixed + "?state=" + pending->state + "&code=")) << line;

  // Without a listener the completion has no way to receive the code. It must say so at once, with
  // no token requested and nothing stored.
  auto completed = runtime_.block_on(await_google_sign_in(std::move(*pending)));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(),
            core_error("Unsupported", "Not supported: iOS Google sign-in requires an iPhone or iPad", false));
  EXPECT_TRUE(google_.token_requests().empty());
  EXPECT_TRUE(keychain_->entries().empty());
}

// The profile key names the installation in keychain entry names: the digest of the data directory, or, only
// for a registration with a fixed redirect address, "mobile-" and a lowercase version-4 UUID.
TEST_F(GoogleSignIn, ProfileKeysOfTheMobileFormNeedAFixedRedirectAddress) {
  struct Case {
    std::string key;
    // Whether the client can be created with this key when the registration has a fixed redirect
    // address, and in the next field when it has none.
    bool with_fixed;
    bool without_fixed;
  };
  // A digest is exactly 64 lowercase hexadecimal digits and works with either registration. A
  // mobile key has 43 characters, 7 for the prefix and 36 for the UUID. Its third group must start
  // with 4 and its fourth with a variant digit such as 8, 9 or b. The row with the misplaced dash
  // keeps the length of 43, so only a check of the layout can refuse it.
  const Case cases[] = {
      {std::string(64, 'f'), true, true},
      {std::string(63, 'f'), false, false},
      {std::string(64, 'F'), false, false},
      {"mobile-0f8e2c1a-7b3d-4e5f-9a6b-c7d8e9f0a1b2", true, false},
      {"mobile-0f8e2c1a-7b3d-4e5f-8a6b-c7d8e9f0a1b2", true, false},
      {"mobile-0f8e2c1a-7b3d-4e5f-ba6b-c7d8e9f0a1b2", true, false},
      {"mobile-0f8e2c1a-7b3d-3e5f-9a6b-c7d8e9f0a1b2", false, false},   // version 3
      {"mobile-0f8e2c1a-7b3d-4e5f-ca6b-c7d8e9f0a1b2", false, false},   // variant "c"
      {"mobile-0F8E2C1A-7B3D-4E5F-9A6B-C7D8E9F0A1B2", false, false},   // upper case
      {"mobile-0f8e2c1a7b3d-4e5f-9a6b-c7d8e9f0a1b2a", false, false},   // a dash out of place
      {"mobile-0f8e2c1a-7b3d-4e5f-9a6b-c7d8e9f0a1b", false, false},    // 42 characters
      {"mobile-0f8e2c1a-7b3d-4e5f-9a6b-c7d8e9f0a1b2c", false, false},  // 44 characters
      {"mobile-0f8e2c1a-7b3d-4e5f-9a6b-c7d8e9f0a1g2", false, false},   // not hexadecimal
      {"Mobile-0f8e2c1a-7b3d-4e5f-9a6b-c7d8e9f0a1b2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    GoogleOAuth::Parts parts = oauth_->parts();
    parts.profile_key = c.key;
    auto without = GoogleOAuth::create(parts);
    EXPECT_EQ(without.has_value(), c.without_fixed);
    if (!without) {
      EXPECT_EQ(without.error(), config_invalid_error());
    }
    // Reuses the same parts, so the redirect address is the only difference between the two
    // attempts. An https address serves here as well as the app's own scheme used in the test
    // above.
    parts.registration.fixed_redirect_uri = quillpost_net::url::parse("https://app.example/redirect").value();
    EXPECT_EQ(GoogleOAuth::create(parts).has_value(), c.with_fixed);
  }
}

TEST_F(GoogleSignIn, LoginHintRules) {
  // Spaces around a hint are trimmed, as an earlier test shows, but a tab inside or a line end
  // after the address is refused. The last row is 310 + 12 = 322 characters long.
  for (std::string bad :
       std::vector<std::string>{"@example.com", "someone", "someone@example", "a@b@c.d", "a b@c.d", "a\t@c.d",
                                "a@example.com\n", std::string(310, 'a') + "@example.com"}) {
    auto started = start(std::nullopt, bad);
    ASSERT_FALSE(started) << bad;
    EXPECT_EQ(started.error().message, "Enter a valid Google email address.");
  }
  // 308 + 12 = 320 characters are still accepted.
  EXPECT_TRUE(start(std::nullopt, std::string(308, 'a') + "@example.com"));
  // When a known account signs in again, its own address is suggested and the caller's hint is
  // ignored.
  auto expected = start(GoogleIdentity{"sub-1", "a@example.com"}, std::string("other@example.com"));
  ASSERT_TRUE(expected);
  EXPECT_NE(expected->authorization_url.find("login_hint=a%40example.com"), std::string::npos);
  // A subject with a dot in it is refused before any address is built.
  EXPECT_EQ(start(GoogleIdentity{"sub.1", "a@example.com"}).error(), config_invalid_error());
}

TEST_F(GoogleSignIn, CompletesThroughTheBrowserAndKeepsNoTokenOutsideTheKeychain) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto identity = sign_in();
  // Capturing ends before the first assertion, so a failing test still prints its message. The
  // text is kept for the search for secrets at the end.
  const std::string output =
      ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(*identity, (GoogleIdentity{"sub-1", "a@example.com"}));
  auto entries = keychain_->entries();
  ASSERT_EQ(entries.size(), 1u);
  auto grant = read_grant_json(entries.at(key()));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->scopes, google_full_scopes());
  // The one refresh token still valid at Google must be the stored one; another would be a grant
  // that nobody here could use or revoke.
  EXPECT_EQ(google_.live_refresh_tokens(), std::set<std::string>{grant->refresh_token});
  // The access token obtained by the sign-in is used at once, without another request.
  const auto requests = google_.token_requests().size();
  auto token = runtime_.block_on(refresh_google_token(oauth_, *identity));
  ASSERT_TRUE(token);
  EXPECT_EQ(google_.token_requests().size(), requests);
  for (const auto& secret : google_.issued_secrets()) EXPECT_EQ(output.find(secret), std::string::npos);
}

TEST_F(GoogleSignIn, RefusalInTheBrowserStoresNothing) {
  // Google now sends the browser back with an error in place of a code. The callback still arrives
  // at the listener, so the flow ends at once and not at its deadline.
  google_.deny_with("access_denied");
  auto identity = sign_in();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(),
            core_error("Cancelled", "Google sign-in was not authorized. No account was changed.", false));
  EXPECT_TRUE(keychain_->entries().empty());
}

TEST_F(GoogleSignIn, ChecksOfWhoSignedIn) {
  // Each step breaks one condition in turn: an unverified address, a Gmail mailbox with another
  // address, a different subject than the expected one, and an answer without a refresh token. The
  // keychain is checked once at the end, so none of the four may have stored anything.
  google_.set_user({"sub-1", "a@example.com", false, ""});
  EXPECT_EQ(sign_in().error().message, "Google did not verify this account's email address.");
  google_.set_user({"sub-1", "a@example.com", true, "b@example.com"});
  EXPECT_EQ(sign_in().error().message, "Google account and Gmail mailbox do not match.");
  google_.set_user({"sub-2", "a@example.com", true, ""});
  EXPECT_EQ(sign_in(GoogleIdentity{"sub-1", "a@example.com"}).error().message,
            "Google signed in to a different account. The existing sign-in was retained.");
  google_.omit_refresh_on_code = true;
  google_.set_user({"sub-1", "a@example.com", true, ""});
  EXPECT_EQ(sign_in().error().code.name(), "AuthRequired");
  EXPECT_TRUE(keychain_->entries().empty());
}

TEST_F(GoogleSignIn, RenewalOfTheSameAccountClearsTheRevokedMarkAndAnotherLetterCaseIsRefused) {
  // A marker in place of a real grant: if the refused sign-in wrote anything to this entry, the
  // text would no longer be "kept".
  ASSERT_TRUE(keychain_->store_secret(key(), "kept"));
  google_.set_user({"sub-1", "A@Example.com", true, ""});
  // The subject is the same and the address differs only in its capitals, yet this counts as
  // another account.
  auto refused = sign_in(GoogleIdentity{"sub-1", "a@example.com"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error("IdentityMismatch",
                       "Google signed in to a different account. The existing sign-in was retained.", false));
  EXPECT_EQ(keychain_->entries().at(key()), "kept");

  google_.set_user({"sub-1", "a@example.com", true, ""});
  {
    // The shared token state is changed only under its lock. The inner block releases the lock
    // before the sign-in starts, since the sign-in works on the same state.
    auto guard = runtime_.block_on(oauth_->token_lock().lock());
    oauth_->state().revoked.insert(key());
  }
  auto identity = sign_in(GoogleIdentity{"sub-1", "a@example.com"});
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(read_grant_json(keychain_->entries().at(key()))->email, "a@example.com");
  // The refresh succeeds only if the sign-in has removed the revoked mark set above.
  EXPECT_TRUE(runtime_.block_on(refresh_google_token(oauth_, *identity)));
}

TEST_F(GoogleSignIn, ADeadlineThatPassesDuringTheKeychainWriteEndsInTimeoutAndLeavesTheCache) {
  {
    auto guard = runtime_.block_on(oauth_->token_lock().lock());
    oauth_->state().revoked.insert(key());
  }
  // Moves the clock while the grant is being written, so the deadline passes after Google has
  // answered but before the sign-in is finished.
  keychain_->on_store = [this] { clock_->advance(kSignInLifetime); };
  auto expired = sign_in();
  keychain_->on_store = nullptr;
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), core_error("Timeout", "Google sign-in expired. Start sign-in again.", false));
  EXPECT_EQ(keychain_->entries().count(key()), 1u) << "the write runs to its end";
  auto guard = runtime_.block_on(oauth_->token_lock().lock());
  // The token cache and the revoked mark are left as they were, although the grant is already in
  // the keychain. An expired sign-in must not make the account look renewed to the rest of the
  // program.
  EXPECT_TRUE(oauth_->state().tokens.empty());
  EXPECT_EQ(oauth_->state().revoked.count(key()), 1u);
}

TEST_F(GoogleSignIn, CredentialChangeDuringTheSignInCancelsIt) {
  auto pending = start();
  ASSERT_TRUE(pending);
  {
    auto guard = runtime_.block_on(oauth_->token_lock().lock());
    // Stands for a credential change elsewhere. It has to come after the start, because the
    // sign-in is cancelled when the generation is no longer the one it began with.
    ++oauth_->state().generation;
  }
  auto url = pending->authorization_url;
  auto done = await_in_background(std::move(*pending));
  ASSERT_TRUE(open_in_browser(url));
  EXPECT_EQ(done.get().error().message, "Google sign-in was cancelled by a credential change. Start again.");
  EXPECT_TRUE(keychain_->entries().empty());
}

TEST_F(GoogleSignIn, InvalidRequestsAreAnsweredAndTheSignInExpiresAtItsDeadline) {
  auto pending = start();
  ASSERT_TRUE(pending);
  // Read before the pending sign-in is moved into the background, after which its listener can no
  // longer be reached from here.
  const auto port = pending->listener->local_endpoint().port();
  auto done = await_in_background(std::move(*pending));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto answer =
      raw_exchange(port, "GET /oauth/google/callback?state=wrong&code=x HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nInvalid sign-in callback."));
  EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);
  // Still listening after an invalid request; the deadline ends the wait and frees the port.
  clock_->wait_for_sleepers(1);
  clock_->advance(300s);
  auto result = done.get();
  EXPECT_EQ(result.error(), core_error("Timeout", "Google sign-in expired. Start sign-in again.", false));
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  boost::system::error_code refused;
  // The form with an error code is used because a refused connection is the expected outcome: it
  // shows that the listener is closed.
  probe.connect({asio::ip::address_v4::loopback(), port}, refused);
  EXPECT_TRUE(refused);
}

// A caller that connects and sends nothing is answered as an invalid request once two seconds have gone,
// and the listener goes on to the next caller.
TEST_F(GoogleSignIn, ACallerThatSendsNothingIsCutOffAndTheNextOneIsAnswered) {
  auto pending = start();
  ASSERT_TRUE(pending);
  const auto port = pending->listener->local_endpoint().port();
  auto done = await_in_background(std::move(*pending));
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  // Connects first, so the listener deals with this caller first and the valid connection made
  // below has to wait behind it.
  silent.connect({asio::ip::address_v4::loopback(), port});
  const auto before = std::chrono::steady_clock::now();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto answer =
      raw_exchange(port, "GET /oauth/google/callback?state=wrong&code=x HTTP/1.1\r\n" + host + "\r\n");
  // The two seconds run in real time, as the fixture's clock has not been moved yet. The check
  // allows 100 ms less because the measurement starts only after the silent caller has connected.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  std::string cut_off;
  boost::system::error_code error;
  asio::read(silent, asio::dynamic_buffer(cut_off), error);
  EXPECT_TRUE(cut_off.starts_with("HTTP/1.1 400 Bad Request\r\n")) << cut_off;
  // After both callers the sign-in is still waiting, so it is ended through its deadline to let
  // the background coroutine finish before the fixture goes.
  clock_->wait_for_sleepers(1);
  clock_->advance(300s);
  EXPECT_FALSE(done.get().has_value());
}

TEST_F(GoogleSignIn, BrowserThatCannotStartIsReported) {
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(open_in_browser("https://accounts.google.com/").error(),
            protocol_error("Could not open Google sign-in in your browser"));
}

}  // namespace
}  // namespace quillpost_core::google_oauth
