// The Google grant, the checks of Google's answers and the token refresh, against the fake Google.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "sign_in_support.hpp"

namespace quillpost_core::google_oauth {
namespace {

using testing::FakeGoogle;
using testing::kGoogleClient;
using namespace std::chrono_literals;

// Coverage is more than set inclusion. "email" and the scope at full[1] stand for each other,
// while the full Gmail scope covers the modify scope but not the reverse, so a grant that may only
// modify never passes for one that may delete.
TEST(GoogleScopes, CoverWithTheTwoAliasesOnly) {
  const auto& full = google_full_scopes();
  // The cases pick scopes by position: index 1 must stay the counterpart of "email" and index 2
  // the modify scope. Reordering google_full_scopes() changes what these rows test, and the
  // deletion permission test further down replaces the same two positions.
  const std::string userinfo = full[1];
  const std::string modify = full[2];
  struct Case {
    std::vector<std::string> granted;
    std::vector<std::string> required;
    bool covers;
  };
  // A granted list may have at most 32 entries. All 33 here are the same word, so it is entries
  // that are counted and not distinct scopes, and the list is refused although nothing is
  // required; the row with 32 passes.
  std::vector<std::string> many(33, "openid");
  const Case cases[] = {
      {{"email"}, {userinfo}, true},
      {{userinfo}, {"email"}, true},
      {{std::string(kFullGmailScope)}, {modify}, true},
      {{modify}, {std::string(kFullGmailScope)}, false},
      {{"https://www.googleapis.com/auth/gmail.readonly"}, {modify}, false},
      {many, {}, false},
      {std::vector<std::string>(32, "openid"), {}, true},
      {full, google_deletion_scopes(), false},
      {google_deletion_scopes(), full, true},
  };
  // The failure text reads granted.front(), so a new row needs at least one granted scope, even
  // where the case is about an empty requirement.
  for (const auto& c : cases) EXPECT_EQ(scopes_cover(c.granted, c.required), c.covers) << c.granted.front();
}

TEST(GoogleTokenCheck, LifetimeTypeTokenAndScopes) {
  // The check takes the current time as an argument, so a fixed point gives exact expiry times
  // with no clock involved.
  const auto now = quillpost_platform::Clock::SteadyTime{} + 1000s;
  TokenResponse base{.access_token = "ya29.abc",
                     .token_type = "Bearer",
                     .expires_in = 3600,
                     .refresh_token = {},
                     .scopes = google_full_scopes()};
  auto ok = check_token_response(base, std::nullopt, google_full_scopes(), now);
  ASSERT_TRUE(ok);
  // 60 s are taken off the stated lifetime: 3600 - 60 = 3540.
  EXPECT_EQ(ok->expires_at, now + 3540s);

  struct Case {
    std::uint64_t expires_in;
    bool passes;
  };
  // Accepted lifetimes run from 61 to 86400 s, both ends included. With 60 s nothing would be left
  // after the margin is taken off, and 86401 is one second more than a day.
  for (auto [expires, passes] : {Case{60, false}, Case{61, true}, Case{86400, true}, Case{86401, false}}) {
    auto r = base;
    r.expires_in = expires;
    EXPECT_EQ(check_token_response(r, std::nullopt, google_full_scopes(), now).has_value(), passes)
        << expires;
  }
  // A token is handed out until 60 s before the end of the lifetime Google stated: the shortest lifetime
  // accepted leaves one second.
  auto short_lived = base;
  short_lived.expires_in = 61;
  EXPECT_EQ(check_token_response(short_lived, std::nullopt, {}, now)->expires_at, now + 1s);

  // From here each case changes one field of a copy of base and requires no scopes where the
  // scopes are not the subject, so a refusal can only come from the changed field.
  auto spaced = base;
  spaced.access_token = "ya29 abc";
  EXPECT_EQ(check_token_response(spaced, std::nullopt, {}, now).error(), config_invalid_error());
  auto longest = base;
  longest.access_token = std::string(16384, 'a');
  EXPECT_TRUE(check_token_response(longest, std::nullopt, {}, now));
  auto mac = base;
  mac.token_type = "mac";
  EXPECT_EQ(check_token_response(mac, std::nullopt, {}, now).error(), config_invalid_error());

  // An empty scope list and an absent one differ. The empty list is an answer that grants nothing,
  // so the second argument, which also lists scopes, does not fill in for it. An absent list falls
  // back to the second argument, and with nullopt there as well nothing confirms the permissions,
  // which gives another message.
  auto empty_scope = base;
  empty_scope.scopes = std::vector<std::string>{};
  EXPECT_EQ(
      check_token_response(empty_scope, google_full_scopes(), google_full_scopes(), now).error().message,
      "Google mail permission was not granted. Sign in again to enable mail.");
  auto no_scope = base;
  no_scope.scopes.reset();
  EXPECT_EQ(check_token_response(no_scope, std::nullopt, google_full_scopes(), now).error().message,
            "Google did not confirm the required permissions.");
  EXPECT_TRUE(check_token_response(no_scope, google_full_scopes(), google_full_scopes(), now));
}

TEST(GoogleErrors, ProviderErrorsAndTokenRequestFailures) {
  using provider = quillpost_contracts::provider::ProviderError;
  using quillpost_contracts::provider::AuthError;
  // The order of the tests matters in this mapping: AuthRequired becomes a sign-in request and
  // loses its text, a retryable error becomes a network error with a fixed text whatever its code,
  // and the PermissionRequired error that is not retryable keeps its own message as a protocol
  // error.
  EXPECT_EQ(to_provider_error(core_error("AuthRequired", "x", false)),
            provider::auth(AuthError::SignInRequired));
  EXPECT_EQ(to_provider_error(core_error("PermissionRequired", "x", true)),
            provider::network("Google authorization is temporarily unavailable"));
  EXPECT_EQ(to_provider_error(core_error("PermissionRequired", "denied", false)),
            provider::protocol("denied"));

  using Kind = TokenRequestFailure::Kind;
  struct Case {
    TokenRequestFailure failure;
    ErrorCode code;
    bool retryable;
  };
  // Only the exact lower-case "invalid_grant" asks for a new sign-in; the upper-case spelling
  // falls through to Protocol like invalid_scope. Of these failures, just the network, throttled
  // and temporarily_unavailable ones may be retried. The transport and unreadable kinds carry no
  // error word, so the kind alone decides for them.
  const Case cases[] = {
      {{Kind::ErrorAnswer, "invalid_grant"}, "AuthRequired", false},
      {{Kind::ErrorAnswer, "INVALID_GRANT"}, "Protocol", false},
      {{Kind::ErrorAnswer, "access_denied"}, "PermissionRequired", false},
      {{Kind::ErrorAnswer, "invalid_scope"}, "Protocol", false},
      {{Kind::ErrorAnswer, "temporarily_unavailable"}, "Network", true},
      {{Kind::TransportNetwork, ""}, "Network", true},
      {{Kind::TransportThrottled, ""}, "Throttled", true},
      {{Kind::TransportInvalid, ""}, "Protocol", false},
      {{Kind::Unreadable, ""}, "Protocol", false},
  };
  for (const auto& c : cases) {
    auto error = map_token_request_error(c.failure);
    EXPECT_EQ(error.code, c.code) << c.failure.error;
    EXPECT_EQ(error.retryable, c.retryable) << c.failure.error;
  }
}

TEST(GoogleIdentityCheck, SubjectAndAddressShapes) {
  struct Case {
    std::string subject;
    std::string email;
    bool valid;
  };
  // A subject has 1 to 255 characters and no dot. The address limit is 320 bytes: 316 + 4 for
  // "@b.c" just fits, and 317 + 4 = 321 does not. An address also needs text on both sides of a
  // single "@" and no white space, which includes the no-break space C2 A0. That literal is split
  // in two because "b" is a hex digit and would otherwise be read as part of the \xA0 escape.
  const Case cases[] = {
      {std::string(255, 'a'), "a@b.c", true},
      {std::string(256, 'a'), "a@b.c", false},
      {"1.2", "a@b.c", false},
      {"", "a@b.c", false},
      {"sub", std::string(316, 'a') + "@b.c", true},
      {"sub", std::string(317, 'a') + "@b.c", false},
      {"sub", "@b.c", false},
      {"sub", "a@", false},
      {"sub", "a@b@c", false},
      {"sub",
       "a\xC2\xA0"
       "b@c.d",
       false},
      {"sub", "a\tb@c.d", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_google_identity(c.subject, c.email).has_value(), c.valid)
        << c.subject << " " << c.email;
}

TEST(GoogleGrant, JsonFormAndReadingRules) {
  Grant grant{.version = 1,
              .issuer = std::string(kGoogleIssuer),
              .client_id = kGoogleClient,
              .subject = "sub-1",
              .email = "a@example.com",
              .scopes = {"openid", "email"},
              .refresh_token = "1//r\"t"};
  // The written form is compared byte for byte: no spaces, a fixed member order and the quote in
  // the refresh token escaped. Entries already in a keychain have to stay readable, so reading
  // accepts more than writing produces.
  const std::string text = write_grant_json(grant);
  EXPECT_EQ(
      text,
      R"({"version":1,"issuer":"https://accounts.google.com","client_id":"1234-abc.apps.googleusercontent.com",)"
      R"("subject":"sub-1","email":"a@example.com","scopes":["openid","email"],"refresh_token":"1//r\"t"})");
  EXPECT_EQ(read_grant_json(text), grant);
  // Reading an object ignores member order, surrounding blanks and unknown members such as
  // "extra".
  EXPECT_EQ(
      read_grant_json(
          R"( {"refresh_token":"1//r\"t","extra":[1],"scopes":["openid","email"],"email":"a@example.com",)"
          R"("subject":"sub-1","client_id":"1234-abc.apps.googleusercontent.com",)"
          R"("issuer":"https://accounts.google.com","version":1} )"),
      grant);
  // The same grant may also be an array of the seven values without names. Their position is then
  // the only thing that identifies them, in the order in which the object form is written.
  EXPECT_EQ(
      read_grant_json(R"([1,"https://accounts.google.com","1234-abc.apps.googleusercontent.com","sub-1",)"
                      R"("a@example.com",["openid","email"],"1//r\"t"])"),
      grant);
  // Everything after the version, starting with the comma, so that each case below supplies just
  // the opening brace and the version members.
  const std::string tail =
      R"(,"issuer":"i","client_id":"c","subject":"s","email":"e","scopes":[],"refresh_token":"r"})";
  // Version 2 can be read although check_stored_grant refuses it below: reading checks the shape,
  // the later check decides whether the grant is usable. The version must be a whole number that
  // fits in eight bits, so 256 fails while 2 does not.
  EXPECT_TRUE(read_grant_json(R"({"version":2)" + tail));
  for (std::string bad : {"256", "-1", "1.5", "\"1\""})
    EXPECT_FALSE(read_grant_json(R"({"version":)" + bad + tail)) << bad;
  // A repeated member is refused even when both values agree, and so is text after the closing
  // brace. The array needs all seven values; the one here stops after the scopes and has no
  // refresh token.
  EXPECT_FALSE(read_grant_json(R"({"version":1,"version":1)" + tail));
  EXPECT_FALSE(read_grant_json(R"({"version":1)" + tail + "x"));
  EXPECT_FALSE(read_grant_json(R"([1,"i","c","s","e",[]])"));
  EXPECT_FALSE(read_grant_json(
      R"({"version":1,"issuer":"i","client_id":"c","subject":"s","email":"e","scopes":[1],"refresh_token":"r"})"));

  EXPECT_TRUE(check_stored_grant(grant, "sub-1", "a@example.com", kGoogleClient));
  EXPECT_FALSE(check_stored_grant(grant, "sub-1", "A@example.com", kGoogleClient));
  auto v2 = grant;
  v2.version = 2;
  EXPECT_FALSE(check_stored_grant(v2, "sub-1", "a@example.com", kGoogleClient));
  auto longest = grant;
  longest.refresh_token = std::string(16384, 'r');
  EXPECT_TRUE(check_stored_grant(longest, "sub-1", "a@example.com", kGoogleClient));
  longest.refresh_token += 'r';
  EXPECT_FALSE(check_stored_grant(longest, "sub-1", "a@example.com", kGoogleClient));
}

// The build's client id and secret are checked as the registration document they make is.
TEST(GoogleRegistration, BuildValuesAreCheckedAsTheirDocument) {
  const auto endpoints = google_endpoints();
  // An empty secret means that the client has none, so client_secret stays without a value instead
  // of holding an empty string.
  auto plain = built_in_registration("1234-abc.apps.googleusercontent.com", "", endpoints);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->client_id, "1234-abc.apps.googleusercontent.com");
  EXPECT_FALSE(plain->client_secret);
  EXPECT_EQ(
      built_in_registration("1234-abc.apps.googleusercontent.com", "GOCSPX-s", endpoints)->client_secret,
      "GOCSPX-s");
  // An id needs something before the fixed host suffix, without "+" or a quote, and the suffix
  // itself; a secret may not contain a space. The quote case matters because the values are
  // checked as a JSON document: a quote must not be able to end the string and change that
  // document.
  for (auto [id, secret] : std::vector<std::pair<std::string, std::string>>{
           {".apps.googleusercontent.com", ""},
           {"a+b.apps.googleusercontent.com", ""},
           {"a\".apps.googleusercontent.com", ""},
           {"1234-abc", ""},
           {"1234-abc.apps.googleusercontent.com", "with space"}})
    EXPECT_EQ(built_in_registration(id, secret, endpoints).error(), config_invalid_error()) << id << secret;
}

TEST(GoogleRegistration, DocumentChecks) {
  const auto endpoints = google_endpoints();
  const std::string good =
      R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","project_id":"p",)"
      R"("auth_uri":"https://accounts.google.com/o/oauth2/auth","token_uri":"https://oauth2.googleapis.com/token",)"
      R"("client_secret":"GOCSPX-secret","redirect_uris":["http://localhost"]}})";
  // The auth_uri in this accepted document has no "v2" in its path. In the list below, the v2
  // address with a slash at its end is refused, so the addresses are compared strictly and not by
  // host alone.
  auto read = parse_client_registration(good, endpoints);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->client_id, kGoogleClient);
  EXPECT_EQ(read->client_secret, "GOCSPX-secret");
  // Each document breaks one rule: a repeated client_id, an id with nothing before the suffix, an
  // id with "+", a secret with a space, an unexpected auth_uri, and a "web" client where only
  // "installed" is read.
  const std::string bad[] = {
      R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","client_id":"x"}})",
      R"({"installed":{"client_id":".apps.googleusercontent.com"}})",
      R"({"installed":{"client_id":"a+b.apps.googleusercontent.com"}})",
      R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","client_secret":"a b"}})",
      R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","auth_uri":"https://accounts.google.com/o/oauth2/v2/auth/"}})",
      R"({"web":{"client_id":"1234-abc.apps.googleusercontent.com"}})",
  };
  for (const auto& doc : bad) EXPECT_FALSE(parse_client_registration(doc, endpoints)) << doc;
  // Only "installed" and the four members read in it may not repeat; other members are not checked.
  const std::pair<std::string, bool> repeats[] = {
      {R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","project_id":"p","project_id":"q"}})",
       true},
      {R"({"x":1,"x":2,"installed":{"client_id":"1234-abc.apps.googleusercontent.com"}})", true},
      {R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","redirect_uris":[{"a":1,"a":2}]}})",
       true},
      {R"({"web":{"client_id":"x","client_id":"y"},"installed":{"client_id":"1234-abc.apps.googleusercontent.com"}})",
       true},
      {R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com"},"installed":{"client_id":"1234-abc.apps.googleusercontent.com"}})",
       false},
      {R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","token_uri":"https://oauth2.googleapis.com/token","token_uri":"https://oauth2.googleapis.com/token"}})",
       false},
      {R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com","client_secret":"s","client_secret":"s"}})",
       false},
  };
  // In the refused rows the repeated values are identical, so it is the repeat itself that counts.
  // With conflicting values a failure could also have come from the value that was picked.
  for (const auto& [doc, accepted] : repeats)
    EXPECT_EQ(parse_client_registration(doc, endpoints).has_value(), accepted) << doc;
}

TEST(GoogleRegistration, ArrayOfTheFourValues) {
  const auto endpoints = google_endpoints();
  // client_id, auth_uri, client_secret, token_uri; null for an absent value.
  auto read = parse_client_registration(
      R"({"installed":["1234-abc.apps.googleusercontent.com","https://accounts.google.com/o/oauth2/auth",)"
      R"("GOCSPX-secret","https://oauth2.googleapis.com/token"]})",
      endpoints);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->client_id, kGoogleClient);
  EXPECT_EQ(read->client_secret, "GOCSPX-secret");
  // Only client_id is required. Null addresses are accepted, and a null secret reads as no secret,
  // like an empty build value.
  auto nulls = parse_client_registration(
      R"({"installed":["1234-abc.apps.googleusercontent.com",null,null,null]})", endpoints);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->client_secret);
  // The array must have exactly four entries, so neither a missing nor an extra null is tolerated.
  // The other rows are a null client_id, a number as the secret and an auth_uri on a foreign host.
  const std::string bad[] = {
      R"({"installed":["1234-abc.apps.googleusercontent.com",null,null]})",
      R"({"installed":["1234-abc.apps.googleusercontent.com",null,null,null,null]})",
      R"({"installed":[null,null,null,null]})",
      R"({"installed":["1234-abc.apps.googleusercontent.com",null,7,null]})",
      R"({"installed":["1234-abc.apps.googleusercontent.com","https://example.com/auth",null,null]})",
  };
  for (const auto& doc : bad) EXPECT_FALSE(parse_client_registration(doc, endpoints)) << doc;
}

// Runs the refresh against a fake Google, a keychain whose reads and writes can be made to fail,
// and a clock moved by hand. A test first puts a grant in place with store_grant(), then calls
// refresh() and counts google_.token_requests() to tell an answer from Google from one out of the
// cache.
class GoogleRefresh : public ::testing::Test {
 protected:
  GoogleRefresh() {
    oauth_ =
        testing::make_google_oauth(runtime_, google_, keychain_, clock_, kGoogleClient, google_full_scopes());
  }

  // The result is dereferenced unchecked, which holds because "sub-1" is a valid subject; the last
  // test shows one with a dot getting no key.
  std::string key() { return *google_credential_key(*oauth_, "sub-1", "a@example.com"); }

  // Writes the grant to the keychain and makes the same refresh token known to the fake, since a
  // refresh needs both. A second call replaces the keychain entry, as the key does not change. The
  // ASSERT leaves only this function, so if the write fails the fake never learns the token.
  void store_grant(const std::string& refresh, std::vector<std::string> scopes = google_full_scopes()) {
    Grant grant{.version = 1,
                .issuer = std::string(kGoogleIssuer),
                .client_id = kGoogleClient,
                .subject = "sub-1",
                .email = "a@example.com",
                .scopes = scopes,
                .refresh_token = refresh};
    ASSERT_TRUE(keychain_->store_secret(key(), write_grant_json(grant)));
    google_.add_refresh_token(refresh, {"sub-1", "a@example.com", true, ""}, scopes);
  }

  // Goes through the cache: while a token is still valid this returns it without asking Google, so
  // a test that wants a new request must first move the clock or invalidate the token.
  std::expected<std::string, CoreError> refresh() {
    return runtime_.block_on(refresh_google_token(oauth_, GoogleIdentity{"sub-1", "a@example.com"}));
  }

  // Reads the keychain entry itself, not any state held by oauth_. It needs an entry with a
  // readable grant and fail_reads switched off, because nothing here handles their absence.
  Grant stored() { return *read_grant_json(*keychain_->read_secret(key()).value()); }

  quillpost_platform::Runtime runtime_;
  FakeGoogle google_;
  std::shared_ptr<testing::SwitchableKeychain> keychain_ = std::make_shared<testing::SwitchableKeychain>();
  std::shared_ptr<quillpost_platform::ManualClock> clock_ =
      std::make_shared<quillpost_platform::ManualClock>();
  // Declared last so that it is destroyed first: members go in reverse order, and this handle is
  // released while the runtime, the fake, the keychain and the clock it was made with still exist.
  std::shared_ptr<GoogleOAuth> oauth_;
};

TEST_F(GoogleRefresh, CachesUntilShortlyBeforeExpiryAndSendsTheRefreshForm) {
  store_grant("1//stored");
  auto first = refresh();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(google_.token_requests().size(), 1u);
  // The pairs are compared in order. Later tests rely on that order when they take the refresh
  // token from index 1 of the decoded form.
  auto form = quillpost_net::form::decode(google_.token_requests()[0].body);
  EXPECT_EQ(form, (quillpost_net::form::Pairs{{"grant_type", "refresh_token"},
                                              {"refresh_token", "1//stored"},
                                              {"client_id", kGoogleClient},
                                              {"client_secret", "GOCSPX-test-secret"}}));
  // With a lifetime of 3600 s the token is kept for 3540 s. At 3539 s the cached one is still
  // returned; one second later the expiry time is reached, and that moment already counts as
  // expired.
  clock_->advance(3539s);
  EXPECT_EQ(refresh(), first);
  EXPECT_EQ(google_.token_requests().size(), 1u);
  clock_->advance(1s);
  auto second = refresh();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(google_.token_requests().size(), 2u);
  EXPECT_EQ(stored().refresh_token, "1//stored");
}

TEST_F(GoogleRefresh, ConcurrentRequestsShareOneRefresh) {
  store_grant("1//stored");
  // The handle is passed as a parameter and not captured: a coroutine copies its parameters into
  // its own frame, while captures stay in the lambda object and are only valid as long as that is.
  auto both = runtime_.block_on([](std::shared_ptr<const GoogleOAuth> oauth)
                                    -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    // Both pending calls use this one source, so it has to live until both() has finished; as a
    // local of the coroutine it does.
    GoogleStateStore source(std::move(oauth), GoogleIdentity{"sub-1", "a@example.com"});
    auto a = source.access_token();
    auto b = source.access_token();
    auto [x, y] = co_await testing::both(std::move(a), std::move(b));
    co_return std::pair{x.value_or("fail"), y.value_or("fail")};
  }(oauth_));
  EXPECT_EQ(both.first, both.second);
  EXPECT_EQ(google_.token_requests().size(), 1u);
}

// A rotated refresh token the keychain refuses is not kept anywhere: the refresh fails, the keychain keeps
// the old grant, and once Google has retired that one the account needs a new sign-in.
TEST_F(GoogleRefresh, ARotatedRefreshTokenTheKeychainRefusesIsLostAndTheOldGrantStays) {
  store_grant("1//stored");
  google_.rotate = true;
  auto first = refresh();
  ASSERT_TRUE(first);
  const std::string rotated = stored().refresh_token;
  EXPECT_NE(rotated, "1//stored");
  // Google retires the old refresh token as soon as it hands out the new one, so exactly one is
  // live at a time. That is what makes a failed write costly in the next step.
  EXPECT_EQ(google_.live_refresh_tokens(), std::set<std::string>{rotated});

  // The clock moves 3600 s, past the 3540 s for which the first token is cached. Without that,
  // refresh() would answer from the cache and never try to write.
  keychain_->fail_writes = true;
  clock_->advance(3600s);
  auto second = refresh();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), keychain_access_error());
  EXPECT_EQ(stored().refresh_token, rotated);
  EXPECT_FALSE(google_.live_refresh_tokens().contains(rotated));

  // The next refresh sends the keychain's grant, which Google no longer accepts.
  keychain_->fail_writes = false;
  // The clock has not moved since the failure, so a request being sent shows that the access token
  // from the failed refresh was not cached either.
  auto third = refresh();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code.name(), "AuthRequired");
  EXPECT_EQ(third.error().message, "Google access has expired or was revoked. Sign in again.");
  auto last = quillpost_net::form::decode(google_.token_requests().back().body);
  EXPECT_EQ(last[1].second, rotated);
  EXPECT_EQ(stored().refresh_token, rotated);
}

// Without a new refresh token nothing is kept: the keychain's grant stays the one to refresh with.
TEST_F(GoogleRefresh, AGrantTheKeychainRefusesWithoutARotationFailsAndIsNotKept) {
  store_grant("1//stored");
  keychain_->fail_writes = true;
  // The refusal comes after Google has answered, so this attempt counts as the first of the two
  // requests below. The access token it brought is dropped, which is why the next refresh has to
  // ask again.
  auto refused = refresh();
  keychain_->fail_writes = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), keychain_access_error());
  auto next = refresh();
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(google_.token_requests().size(), 2u);
  EXPECT_EQ(quillpost_net::form::decode(google_.token_requests()[1].body)[1].second, "1//stored");
  // Once the write succeeds the token is cached, and this call returns the same one.
  EXPECT_EQ(refresh(), next);
}

TEST_F(GoogleRefresh, RevokedGrantNeedsSignInWithoutFurtherRequests) {
  store_grant("1//stored");
  google_.revoke_all();
  auto first = refresh();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code.name(), "AuthRequired");
  EXPECT_EQ(first.error().message, "Google access has expired or was revoked. Sign in again.");
  EXPECT_EQ(to_provider_error(first.error()), quillpost_contracts::provider::ProviderError::auth(
                                                  quillpost_contracts::provider::AuthError::SignInRequired));
  // A refused grant is remembered: the same error comes back and the request count stays at 1, so
  // a revoked account does not keep asking Google.
  auto second = refresh();
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(google_.token_requests().size(), 1u);
}

TEST_F(GoogleRefresh, FailuresBeforeAndAfterTheRequest) {
  // Nothing is stored yet, and a missing grant is answered like an expired one, before any
  // request.
  auto none = refresh();
  EXPECT_EQ(none.error().code.name(), "AuthRequired");
  EXPECT_TRUE(google_.token_requests().empty());

  store_grant("1//stored");
  keychain_->fail_reads = true;
  EXPECT_EQ(refresh().error(), keychain_access_error());
  keychain_->fail_reads = false;

  // A throttled answer does not block the next attempt: the clock stands still, and the following
  // refresh already meets the 401. An invalid_client answer points at the registration and not at
  // the account, so it gives the configuration error and no request to sign in.
  google_.token_status = 503;
  EXPECT_EQ(refresh().error().code.name(), "Throttled");
  google_.token_status = 401;
  google_.token_error = "invalid_client";
  EXPECT_EQ(refresh().error(), config_invalid_error());
  google_.token_status = 200;
  google_.expires_in = 60;
  EXPECT_EQ(refresh().error(), config_invalid_error());
  google_.expires_in = 3600;

  // The lifetime is back at 3600 s before this step, so the redirect alone causes the error. It is
  // refused and not followed.
  google_.server().on("POST", "/token",
                      quillpost_test_support::fake_https::Response::redirect(302, "https://x/"));
  EXPECT_EQ(refresh().error(), config_invalid_error());

  // The status decides before the body is read: a throttled answer of any size is throttled; a body
  // over 65536 bytes of any other answer is refused.
  using quillpost_test_support::fake_https::Response;
  google_.server().on("POST", "/token", Response::text(503, std::string(70000, 'x'), "text/html"));
  EXPECT_EQ(refresh().error().code.name(), "Throttled");
  // Read in full, this body would say invalid_grant and lead to a new sign-in. It is over the size
  // limit, so its content is not used and the configuration error results.
  google_.server().on(
      "POST", "/token",
      Response::json(400, R"({"error":"invalid_grant","x":")" + std::string(70000, 'x') + "\"}"));
  EXPECT_EQ(refresh().error(), config_invalid_error());
}

TEST_F(GoogleRefresh, GrantOfAnotherAccountOrWithoutMailScopesIsRefused) {
  Grant grant{.version = 1,
              .issuer = std::string(kGoogleIssuer),
              .client_id = kGoogleClient,
              .subject = "sub-1",
              .email = "other@example.com",
              .scopes = google_full_scopes(),
              .refresh_token = "1//x"};
  // The entry lies under the right key but names another address. The key does not depend on the
  // address, so only the check of the content can notice this.
  ASSERT_TRUE(keychain_->store_secret(key(), write_grant_json(grant)));
  EXPECT_EQ(refresh().error().message, "Stored Google sign-in does not match this account. Sign in again.");
  // Here the account matches and just the mail scopes are missing; the message is the same, as
  // signing in again cures both.
  store_grant("1//stored", {"openid", "email"});
  EXPECT_EQ(refresh().error().message, "Stored Google sign-in does not match this account. Sign in again.");
  // An entry that holds no grant at all is a different case from a grant that does not fit, and
  // gives the configuration error. None of the three cases sends a request.
  ASSERT_TRUE(keychain_->store_secret(key(), std::string(65537, ' ')));
  EXPECT_EQ(refresh().error(), config_invalid_error());
  EXPECT_TRUE(google_.token_requests().empty());
}

TEST_F(GoogleRefresh, InvalidateForgetsOnlyTheRefusedToken) {
  store_grant("1//stored");
  GoogleStateStore source(oauth_, GoogleIdentity{"sub-1", "a@example.com"});
  auto token = runtime_.block_on(source.access_token());
  ASSERT_TRUE(token);
  // Invalidation names the token that was refused. A late report about an older token must not
  // throw away the newer one, so the cache stays as it is and the request count remains 1.
  runtime_.block_on(source.invalidate_token("some-older-token"));
  EXPECT_EQ(runtime_.block_on(source.access_token()), token);
  EXPECT_EQ(google_.token_requests().size(), 1u);
  runtime_.block_on(source.invalidate_token(*token));
  EXPECT_NE(runtime_.block_on(source.access_token()), token);
  EXPECT_EQ(google_.token_requests().size(), 2u);
}

TEST_F(GoogleRefresh, DeletionPermissionFollowsTheStoredScopes) {
  GoogleStateStore source(oauth_, GoogleIdentity{"sub-1", "a@example.com"});
  using quillpost_contracts::provider::AuthError;
  using quillpost_contracts::provider::ProviderError;
  // Without a stored grant the answer is that permission is denied, not that a sign-in is
  // required. The normal full scopes give the same answer, since they do not cover deletion.
  EXPECT_EQ(runtime_.block_on(source.ensure_deletion_permission()).error(),
            ProviderError::auth(AuthError::PermissionDenied));
  store_grant("1//stored");
  EXPECT_EQ(runtime_.block_on(source.ensure_deletion_permission()).error(),
            ProviderError::auth(AuthError::PermissionDenied));
  // Builds a grant that covers deletion only through the aliases: "email" in place of the scope at
  // index 1, and the full Gmail scope in place of modify. It replaces the narrower grant in the
  // keychain.
  auto aliases = google_full_scopes();
  aliases[1] = "email";
  aliases[2] = std::string(kFullGmailScope);
  store_grant("1//wide", aliases);
  EXPECT_TRUE(runtime_.block_on(has_deletion_permission(oauth_, {"sub-1", "a@example.com"})).value());
  EXPECT_TRUE(runtime_.block_on(source.ensure_deletion_permission()));
  // A keychain that refuses the read: the check answers with the keychain's own error, the provider's
  // token source with the local sign-in's keychain error.
  keychain_->fail_reads = true;
  EXPECT_EQ(runtime_.block_on(has_deletion_permission(oauth_, {"sub-1", "a@example.com"})).error(),
            (CoreError{"Protocol", "Could not read credentials from the OS keychain", false}));
  EXPECT_EQ(runtime_.block_on(source.ensure_deletion_permission()).error(),
            ProviderError::protocol("Could not access the local Google sign-in in the OS keychain."));
  keychain_->fail_reads = false;
  // The refresh then expects the full mailbox scope to be confirmed again.
  EXPECT_EQ(quillpost_net::form::decode(google_.token_requests().back().body)[1].second, "1//wide");
}

// A refresh whose wider grant the keychain refused leaves the deletion check with the grant the keychain
// holds; the rotated refresh token is gone with the failure.
TEST_F(GoogleRefresh, DeletionPermissionReadsTheKeychainAfterARefusedRotation) {
  store_grant("1//stored");
  // Google answers with the full mailbox scope the stored grant does not list.
  google_.add_refresh_token("1//stored", {"sub-1", "a@example.com", true, ""}, google_deletion_scopes());
  google_.rotate = true;
  keychain_->fail_writes = true;
  auto refused = refresh();
  keychain_->fail_writes = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), keychain_access_error());
  const GoogleIdentity who{"sub-1", "a@example.com"};
  // The result is compared with false as a whole, so an error would fail the test: the check must
  // succeed and say no. With unreadable credentials, as in the next step, it must report the error
  // and not answer false.
  EXPECT_EQ(runtime_.block_on(has_deletion_permission(oauth_, who)), false);
  keychain_->fail_reads = true;
  auto unread = runtime_.block_on(has_deletion_permission(oauth_, who));
  keychain_->fail_reads = false;
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(),
            (CoreError{"Protocol", "Could not read credentials from the OS keychain", false}));
  // The keychain still holds "1//stored", which Google retired during the refused rotation, so
  // this refresh ends in a new sign-in. The stored grant stays in place, and the deletion check
  // keeps answering from it.
  auto next = refresh();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "Google access has expired or was revoked. Sign in again.");
  EXPECT_EQ(stored().refresh_token, "1//stored");
  EXPECT_EQ(runtime_.block_on(has_deletion_permission(oauth_, who)), false);
}

TEST_F(GoogleRefresh, EntryNamesDependOnClientAndProfileNotOnTheAddress) {
  // A renamed account has to find its entry again, so the address is left out of the key. The
  // profile and the client are part of it, which keeps grants of different clients apart.
  auto same = google_credential_key(*oauth_, "sub-1", "renamed@example.com");
  EXPECT_EQ(*same, key());
  EXPECT_TRUE(key().starts_with("quillpost/profile-" + std::string(64, 'a') + "/google-"));
  auto other = testing::make_google_oauth(runtime_, google_, keychain_, clock_,
                                          "999-zzz.apps.googleusercontent.com", google_full_scopes());
  EXPECT_NE(*google_credential_key(*other, "sub-1", "a@example.com"), key());
  // The subject goes through the same rule as in the identity check, where a dot is refused, so no
  // key is made from it.
  EXPECT_FALSE(google_credential_key(*oauth_, "sub.1", "a@example.com"));
}

}  // namespace
}  // namespace quillpost_core::google_oauth
