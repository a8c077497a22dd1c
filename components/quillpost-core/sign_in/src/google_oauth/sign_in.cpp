/*
 * Runs Google's authorization-code sign-in with PKCE in two halves. start_google_sign_in prepares
 * a pending sign-in with its listener, secrets, browser address and deadline; await_google_sign_in
 * consumes it, receives the browser's callback and trades the code for tokens. The account and its
 * mailbox are checked before the grant goes to the keychain and the access token to the shared
 * cache. That shared state is touched only under the token lock. The generation noted at the start
 * must still be current at the end, so a grant forgotten in between cancels the sign-in.
 */
#include "quillpost_core/sign_in/google_oauth/sign_in.hpp"
#include "sign_in/text.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "google_oauth/strict_json.hpp"
#include "quillpost_core/object/desktop_launch.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"
#include "sign_in/bounded_answer.hpp"
#include "sign_in/loopback.hpp"

namespace quillpost_core::google_oauth {

namespace asio = boost::asio;
namespace http = quillpost_net::http;
using asio::ip::tcp;

namespace {

// Compared with the declared length first and also given to the body sink, because an answer can
// arrive without a Content-Length.
constexpr std::uint64_t kMaxResourceBytes = 65536;
constexpr std::string_view kSuccessBody = "Google sign-in response received. Return to Quillpost.";

CoreError invalid_hint() { return core_error("InvalidInput", "Enter a valid Google email address.", false); }
CoreError sign_in_expired() {
  return core_error("Timeout", "Google sign-in expired. Start sign-in again.", false);
}

using sign_in::ascii_iequals;

// Checks and trims a login hint; none when it is blank.
std::expected<std::optional<std::string>, CoreError> checked_hint(std::string_view hint) {
  namespace unicode = quillpost_platform::unicode;
  // Works on code points rather than bytes, so white space outside ASCII is recognised too; text
  // that is not valid UTF-8 is refused here.
  auto chars = unicode::decode_utf8(hint);
  if (!chars) return std::unexpected(invalid_hint());
  // Control characters are looked for before trimming, so one at either end fails the hint instead
  // of being trimmed away as white space.
  for (char32_t c : *chars) {
    if (sign_in::is_control(c)) return std::unexpected(invalid_hint());
  }
  std::size_t begin = 0;
  std::size_t end = chars->size();
  while (begin < end && unicode::is_white_space((*chars)[begin])) ++begin;
  while (end > begin && unicode::is_white_space((*chars)[end - 1])) --end;
  // A blank hint is not an error: the sign-in goes on without one and Google is asked to show its
  // account chooser.
  if (begin == end) return std::optional<std::string>{};
  std::string trimmed;
  for (std::size_t i = begin; i < end; ++i) {
    if (unicode::is_white_space((*chars)[i])) return std::unexpected(invalid_hint());
    unicode::append_utf8(trimmed, (*chars)[i]);
  }
  const auto at = trimmed.find('@');
  // The limit counts UTF-8 bytes, not characters. A position of 0 means that nothing stands before
  // the "@".
  if (trimmed.size() > 320 || at == std::string::npos || at == 0) return std::unexpected(invalid_hint());
  const std::string_view domain = std::string_view(trimmed).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos)
    return std::unexpected(invalid_hint());
  return std::optional<std::string>{std::move(trimmed)};
}

bool successful(int status) { return status >= 200 && status <= 299; }

// The error of a resource read that Google answered with a status other than 2xx.
CoreError status_error(int status) {
  if (status == 401)
    return core_error("AuthRequired", "Google access has expired or was revoked. Sign in again.", false);
  if (status == 403)
    return core_error(
        "PermissionRequired",
        "Google did not allow access to this mailbox. Check permissions or contact your administrator.",
        false);
  if (status == 429 || (status >= 500 && status <= 599))
    return core_error("Throttled", "Google is temporarily unavailable. Try again later.", true);
  // Statuses without a case of their own, such as 404, are reported as a configuration problem,
  // which a retry would not cure.
  return config_invalid_error();
}

// Returns none when the body lacks the expected shape. An unverified address still yields an
// identity, with `unverified` set, so the caller can report that case with its own message; on
// none the flag is left as it was.
std::optional<GoogleIdentity> read_user(std::string_view body, bool& unverified) {
  auto tree = sign_in_json::parse_strict(body);
  if (!tree || !tree->is_object()) return std::nullopt;
  bool wrong = false;
  auto sub = sign_in_json::optional_text(*tree, "sub", wrong);
  auto email = sign_in_json::optional_text(*tree, "email", wrong);
  auto verified = tree->find("email_verified");
  // The flag has to be a JSON boolean: the string "true" makes the whole answer unusable.
  if (wrong || !sub || !email || verified == tree->end() || !verified->is_boolean()) return std::nullopt;
  unverified = !verified->get<bool>();
  return GoogleIdentity{std::move(*sub), std::move(*email)};
}

// Does the whole exchange after the browser has been opened. The steps before the token lock write
// neither the keychain nor the token cache, so a failure there leaves an existing sign-in in
// place.
asio::awaitable<std::expected<GoogleIdentity, CoreError>> complete_google_sign_in(
    PendingGoogleSignIn pending) {
  std::shared_ptr<const GoogleOAuth> oauth = pending.oauth;
  // Only a registration with a fixed redirect address starts without a listener, and its answer goes to
  // an app of another platform: nothing here can receive it.
  if (!pending.listener)
    co_return std::unexpected(
        provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(
            "iOS Google sign-in requires an iPhone or iPad")));
  const sign_in::CallbackRules rules{
      .host = "127.0.0.1:" + std::to_string(pending.listener->local_endpoint().port()),
      .path = std::string(kCallbackPath),
      .state = pending.state,
      .ascii_code = true,
      .success_body = std::string(kSuccessBody),
  };
  auto callback = co_await sign_in::receive_callback(pending.listener.get(), rules);
  boost::system::error_code ignored;
  // Closed before the result is looked at, so the port is released on failure as well and is not
  // held during the requests to Google.
  pending.listener->close(ignored);
  if (!callback) co_return std::unexpected(config_invalid_error());
  if (callback->kind == sign_in::CallbackKind::Denied)
    co_return std::unexpected(
        core_error("Cancelled", "Google sign-in was not authorized. No account was changed.", false));

  quillpost_net::form::Pairs form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", callback->code);
  // Only the hash of this value went through the browser; Google compares the two, so a code is of
  // no use without the verifier kept here.
  form.emplace_back("code_verifier", pending.pkce_verifier);
  // OAuth requires the same redirect address here as in the authorization request, so the stored
  // text is sent instead of a newly built one.
  form.emplace_back("redirect_uri", pending.redirect_url);
  auto answer = co_await request_token(oauth, std::move(form));
  if (!answer) co_return std::unexpected(map_token_request_error(answer.error()));
  // A first sign-in has no earlier grant, so nullopt stands where the refresh passes the stored
  // scopes.
  auto token = check_token_response(*answer, std::nullopt, pending.scopes, oauth->clock().steady_now());
  if (!token) co_return std::unexpected(token.error());

  auto user_body = co_await fetch_google_resource(oauth, oauth->endpoints().userinfo, token->access_token);
  if (!user_body) co_return std::unexpected(user_body.error());
  bool unverified = false;
  auto user = read_user(*user_body, unverified);
  if (!user || !validate_google_identity(user->subject, user->email))
    co_return std::unexpected(config_invalid_error());
  if (unverified)
    co_return std::unexpected(
        core_error("IdentityMismatch", "Google did not verify this account's email address.", false));
  // Userinfo names the account and Gmail names the mailbox. Both are asked, as the token must open
  // the mailbox of the account that signed in.
  auto profile_body =
      co_await fetch_google_resource(oauth, oauth->endpoints().gmail_profile, token->access_token);
  if (!profile_body) co_return std::unexpected(profile_body.error());
  auto profile = sign_in_json::parse_strict(*profile_body);
  bool wrong = false;
  auto mailbox = profile && profile->is_object()
                     ? sign_in_json::optional_text(*profile, "emailAddress", wrong)
                     : std::nullopt;
  if (!mailbox || wrong) co_return std::unexpected(config_invalid_error());
  if (!ascii_iequals(*mailbox, user->email))
    co_return std::unexpected(
        core_error("IdentityMismatch", "Google account and Gmail mailbox do not match.", false));

  // A renewal must sign in the same Google account: the same subject and the same address, byte for byte.
  if (pending.expected_identity) {
    if (user->subject != pending.expected_identity->subject ||
        user->email != pending.expected_identity->email)
      co_return std::unexpected(
          core_error("IdentityMismatch",
                     "Google signed in to a different account. The existing sign-in was retained.", false));
  }
  // A first sign-in cannot do without a refresh token. The refresh path differs: there a missing
  // one means that the stored one is kept.
  if (!answer->refresh_token || !is_token_text(*answer->refresh_token))
    co_return std::unexpected(
        core_error("AuthRequired",
                   "Google did not return a reusable sign-in. Start sign-in again and grant access.", false));

  // The scopes recorded are those of the checked token answer, not the requested list; later
  // refreshes are measured against them.
  const Grant grant{.version = 1,
                    .issuer = std::string(kGoogleIssuer),
                    .client_id = oauth->registration().client_id,
                    .subject = user->subject,
                    .email = user->email,
                    .scopes = token->scopes,
                    .refresh_token = *answer->refresh_token};
  auto key = google_credential_key(*oauth, user->subject, user->email);
  if (!key) co_return std::unexpected(key.error());
  // The hook can suspend, so it runs before the token lock is taken and does not hold up
  // refreshes. If it refuses, nothing is stored.
  if (pending.before_store) {
    auto allowed = co_await pending.before_store(*user);
    if (!allowed) co_return std::unexpected(allowed.error());
  }

  // Held from the generation check to the cache update. Without it forget_grant could run in
  // between, and the write below would bring back a grant that was just removed.
  auto guard = co_await oauth->token_lock().lock();
  if (!guard) co_return std::unexpected(keychain_access_error());
  GoogleTokenState& state = oauth->state();
  // If the sign-in started at generation 4 and forget_grant has since made it 5, this sign-in is
  // out of date and must not store anything.
  if (state.generation != pending.generation)
    co_return std::unexpected(
        core_error("Cancelled", "Google sign-in was cancelled by a credential change. Start again.", false));
  const std::string text = write_grant_json(grant);
  // Keychain access can block, so it runs on the blocking pool. The lambda refers to locals of
  // this coroutine, whose frame must outlive the task. An exception leaving a noexcept function
  // would end the process, so it becomes false.
  auto written = co_await quillpost_platform::blocking(oauth->blocking_pool(), [&]() noexcept -> bool {
    try {
      return store_local_google_grant(oauth->credentials(), *key, text).has_value();
    } catch (...) {
      return false;
    }
  });
  if (!written) co_return std::unexpected(keychain_access_error());
  // The deadline passed while the keychain was written: the sign-in has expired and the cache is left as
  // it was.
  if (oauth->clock().steady_now() >= pending.deadline) co_return std::unexpected(sign_in_expired());
  // refresh_google_token looks at this mark before the cache, so a mark left in place would make
  // it refuse the account despite the new grant.
  state.revoked.erase(*key);
  state.tokens.insert_or_assign(
      *key, CachedGoogleToken{
                .access_token = token->access_token, .email = user->email, .expires_at = token->expires_at});
  co_return std::move(*user);
}

}  // namespace

// Prepares everything the browser trip needs but opens no browser; the caller gets the address in
// the result. A given `expected` identity makes this a renewal of that account.
asio::awaitable<std::expected<PendingGoogleSignIn, CoreError>> start_google_sign_in(
    std::optional<GoogleIdentity> expected, std::optional<std::string> login_hint,
    std::shared_ptr<const GoogleOAuth> oauth, std::vector<std::string> scopes) {
  if (expected) {
    if (!validate_google_identity(expected->subject, expected->email))
      co_return std::unexpected(config_invalid_error());
    // In a renewal the known address replaces any hint from the caller, so Google is pointed at
    // the account that must sign in again.
    login_hint = expected->email;
  }
  std::optional<std::string> hint;
  if (login_hint) {
    auto checked = checked_hint(*login_hint);
    if (!checked) co_return std::unexpected(checked.error());
    hint = std::move(*checked);
  }

  // A registration with a redirect address of its own has Google send the browser there: no listener.
  PendingGoogleSignIn pending;
  if (const auto& fixed = oauth->registration().fixed_redirect_uri) {
    pending.redirect_url = fixed->href();
  } else {
    // Opened before the address is built, since the redirect address contains the port the
    // listener is bound to.
    pending.listener = sign_in::open_loopback_listener(co_await asio::this_coro::executor);
    if (!pending.listener)
      co_return std::unexpected(
          core_error("Network", "Could not start the local Google sign-in callback.", true));
    boost::system::error_code error;
    const auto port = pending.listener->local_endpoint(error).port();
    if (error) co_return std::unexpected(config_invalid_error());
    pending.redirect_url = "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
  }
  // Failing random generation ends the sign-in here, before an address could be built from missing
  // secrets.
  try {
    pending.pkce_verifier = sign_in::random_token(32);
    pending.state = sign_in::random_token(16);
  } catch (...) {
    co_return std::unexpected(config_invalid_error());
  }
  std::string scope_text;
  // The scope parameter is one space-separated list: "a" and "b" become "a b", with no leading
  // space.
  for (const auto& scope : scopes) scope_text += (scope_text.empty() ? "" : " ") + scope;
  // Offline access asks Google for a refresh token, and the consent prompt has it issue one even
  // if the user agreed earlier; completion fails without it. The account chooser is added only
  // when no hint names an account.
  quillpost_net::form::Pairs query{
      {"response_type", "code"},
      {"client_id", oauth->registration().client_id},
      {"state", pending.state},
      {"code_challenge", sign_in::pkce_challenge(pending.pkce_verifier)},
      {"code_challenge_method", "S256"},
      {"redirect_uri", pending.redirect_url},
      {"scope", scope_text},
      {"access_type", "offline"},
      {"prompt", hint ? "consent" : "consent select_account"},
  };
  if (hint) query.emplace_back("login_hint", *hint);
  const std::string& endpoint = oauth->endpoints().authorization;
  // An endpoint that already has a query is extended with "&"; a second "?" would spoil its
  // parameters.
  pending.authorization_url =
      endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + quillpost_net::form::encode(query);
  {
    // forget_grant changes the generation under the same lock. The lock is released right after
    // the read, so it is not held while the user is in the browser.
    auto guard = co_await oauth->token_lock().lock();
    if (!guard) co_return std::unexpected(config_invalid_error());
    pending.generation = oauth->state().generation;
  }
  // The lifetime runs from here and not from await_google_sign_in, so time spent before that call
  // counts as well.
  pending.deadline = oauth->clock().steady_now() + kSignInLifetime;
  pending.expected_identity = std::move(expected);
  pending.scopes = std::move(scopes);
  // Moved last because the clock and the generation above are reached through this pointer.
  pending.oauth = std::move(oauth);
  co_return std::move(pending);
}

// Hands the address to xdg-open, the Linux desktop's opener, and waits for its outcome; anything
// but success is an error.
std::expected<void, CoreError> open_in_browser(std::string_view address) {
  if (run_and_wait("xdg-open", address) != LaunchOutcome::Success)
    return std::unexpected(protocol_error("Could not open Google sign-in in your browser"));
  return {};
}

asio::awaitable<std::expected<GoogleIdentity, CoreError>> await_google_sign_in(PendingGoogleSignIn pending) {
  // Copied first, because `pending` is moved into the inner coroutine while the clock is still
  // needed here.
  auto oauth = pending.oauth;
  const auto now = oauth->clock().steady_now();
  // Never negative: with a deadline at 300 s, a call at 180 s has 120 s left and a call at 310 s
  // has zero.
  const auto left = pending.deadline > now ? pending.deadline - now : quillpost_platform::Clock::Duration{};
  auto outcome = co_await quillpost_platform::with_timeout(oauth->clock(), left,
                                                           complete_google_sign_in(std::move(pending)));
  // The outer result tells whether the time ran out, the inner one how the sign-in itself ended.
  if (!outcome) co_return std::unexpected(sign_in_expired());
  co_return std::move(*outcome);
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<std::expected<std::string, CoreError>> fetch_google_resource(
    std::shared_ptr<const GoogleOAuth> oauth, std::string address, std::string access_token) {
  http::HttpRequest request;
  request.url = std::move(address);
  request.headers.add("Authorization", "Bearer " + access_token, /*sensitive=*/true);
  // The status decides first: the body of a refusal is not read, and only a successful one is bounded.
  auto seen = std::make_shared<sign_in::BoundedAnswer>();
  http::BodySink sink;
  // The record is shared because the sink moves into the request, while the code after the send
  // still needs what the callbacks saw.
  sink.on_head = [seen](const http::HttpResponseHead& head) {
    seen->head_seen = true;
    seen->status = head.status;
    if (!successful(head.status)) return false;
    seen->too_large = head.content_length && *head.content_length > kMaxResourceBytes;
    return !seen->too_large;
  };
  sink.on_data = sign_in::bounded_body(seen, kMaxResourceBytes);
  request.sink = std::move(sink);
  auto answer = co_await oauth->http().send(std::move(request));
  // Judged before `answer`: a sink that stops the transfer may make the send fail too, and a 401
  // would then be reported as a network problem.
  if (seen->head_seen && !successful(seen->status)) co_return std::unexpected(status_error(seen->status));
  if (seen->too_large) co_return std::unexpected(config_invalid_error());
  if (!answer) {
    // A refused redirect or a malformed or oversized answer would recur, so it maps to a
    // configuration error; other kinds are taken as connection trouble and invite a retry.
    switch (answer.error().kind) {
      case http::HttpErrorKind::TooLarge:
      case http::HttpErrorKind::Protocol:
      case http::HttpErrorKind::RedirectRefused:
      case http::HttpErrorKind::InvalidRequest:
        co_return std::unexpected(config_invalid_error());
      default:
        co_return std::unexpected(core_error("Network", "Could not contact Google. Try again.", true));
    }
  }
  co_return std::move(seen->body);
}

}  // namespace quillpost_core::google_oauth
