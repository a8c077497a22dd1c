// Requests to Google's token endpoint, the token refresh of the Google accounts and their token source.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "google_oauth/strict_json.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "quillpost_platform/runtime.hpp"
#include "sign_in/bounded_answer.hpp"
#include "sign_in/text.hpp"

namespace quillpost_core::google_oauth {

namespace http = quillpost_net::http;
namespace provider = quillpost_contracts::provider;
using Kind = TokenRequestFailure::Kind;

namespace {

constexpr std::uint64_t kMaxAnswerBytes = 65536;
// A stored grant above this size is refused before it is parsed.
constexpr std::size_t kMaxStoredGrantBytes = 65536;

CoreError access_expired() {
  return core_error("AuthRequired", "Google access has expired or was revoked. Sign in again.", false);
}

CoreError grant_mismatch() {
  return core_error("AuthRequired", "Stored Google sign-in does not match this account. Sign in again.",
                    false);
}

TokenRequestFailure failure(Kind kind) { return TokenRequestFailure{.kind = kind, .error = {}}; }

// Empty pieces are skipped, so "a  b" gives "a" and "b". After the last word `end` is the text's
// size, and `start` moves one past it, which ends the loop.
std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> scopes;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) scopes.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return scopes;
}

// Compares the beginning without regard to case, so "Application/JSON; charset=utf-8" passes; a
// byte outside printable ASCII refuses the value.
bool json_content_type(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return sign_in::ascii_lower(value).starts_with("application/json");
}

// Turns a finished HTTP answer into tokens or a failure kind. It checks shape only; whether the
// token and its scopes are acceptable is left to check_token_response.
std::expected<TokenResponse, TokenRequestFailure> read_token_answer(const http::HttpResponse& answer) {
  // Only 200 counts as success. Other statuses must carry an OAuth error object, whose "error"
  // text map_token_request_error later translates.
  if (answer.status != 200) {
    auto tree = answer.body.empty() ? std::nullopt : sign_in_json::parse_strict(answer.body);
    if (!tree || !tree->is_object()) return std::unexpected(failure(Kind::Unreadable));
    bool wrong = false;
    auto error = sign_in_json::optional_text(*tree, "error", wrong);
    // The texts are dropped; the two reads are made for `wrong` alone, so a description that is a
    // number makes the answer unreadable.
    sign_in_json::optional_text(*tree, "error_description", wrong);
    sign_in_json::optional_text(*tree, "error_uri", wrong);
    if (wrong || !error) return std::unexpected(failure(Kind::Unreadable));
    return std::unexpected(TokenRequestFailure{.kind = Kind::ErrorAnswer, .error = std::move(*error)});
  }
  // An answer without a Content-Type is accepted; one that names another type is not.
  if (auto type = answer.headers.first("Content-Type"); type && !json_content_type(*type))
    return std::unexpected(failure(Kind::Unreadable));
  if (answer.body.empty()) return std::unexpected(failure(Kind::Unreadable));
  auto tree = sign_in_json::parse_strict(answer.body);
  if (!tree || !tree->is_object()) return std::unexpected(failure(Kind::Unreadable));
  bool wrong = false;
  TokenResponse response;
  auto access = sign_in_json::optional_text(*tree, "access_token", wrong);
  auto type = sign_in_json::optional_text(*tree, "token_type", wrong);
  // May be absent: a refresh answer often has no new refresh token, and the callers decide what
  // that means.
  response.refresh_token = sign_in_json::optional_text(*tree, "refresh_token", wrong);
  auto scope = sign_in_json::optional_text(*tree, "scope", wrong);
  if (wrong || !access || !type) return std::unexpected(failure(Kind::Unreadable));
  response.access_token = std::move(*access);
  response.token_type = std::move(*type);
  if (auto expires = tree->find("expires_in"); expires != tree->end()) {
    // 3600 is accepted; -1, 3600.5 and "3600" are refused. A missing member leaves the field at
    // its default.
    if (!expires->is_number_unsigned()) return std::unexpected(failure(Kind::Unreadable));
    response.expires_in = expires->get<std::uint64_t>();
  }
  if (scope) response.scopes = split_scopes(*scope);
  return response;
}

// Keychain work on the blocking pool; a task that does not complete counts as a keychain failure.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> keychain_task(std::shared_ptr<const GoogleOAuth> oauth,
                                                               F work) {
  using Result = std::invoke_result_t<F&>;
  // `work` is captured by reference and lives in this coroutine's frame, as do the locals it
  // refers to in its caller's. The caller must therefore await the task before those go away.
  auto result = co_await quillpost_platform::blocking(oauth->blocking_pool(), [&work]() noexcept -> Result {
    try {
      return work();
    } catch (...) {
      // Needed because the lambda is noexcept. It also means that `work` has to return a
      // std::expected with CoreError as its error type.
      return std::unexpected(keychain_access_error());
    }
  });
  co_return result;
}

// The keychain's grant for the entry name; none when no grant exists. Runs under the token lock.
boost::asio::awaitable<std::expected<std::optional<Grant>, CoreError>> current_grant(
    std::shared_ptr<const GoogleOAuth> oauth, std::string key) {
  auto stored = co_await keychain_task(oauth, [&]() -> std::expected<std::optional<std::string>, CoreError> {
    auto read = oauth->credentials().read_secret(key);
    if (!read) return std::unexpected(keychain_access_error());
    return std::move(*read);
  });
  if (!stored) co_return std::unexpected(stored.error());
  // A missing entry is a success without a value, kept apart from a failed read so that the caller
  // can ask for a new sign-in.
  if (!*stored) co_return std::optional<Grant>{};
  if ((*stored)->size() > kMaxStoredGrantBytes) co_return std::unexpected(config_invalid_error());
  auto grant = read_grant_json(**stored);
  if (!grant) co_return std::unexpected(config_invalid_error());
  co_return std::move(grant);
}

}  // namespace

// Serves both sign-in and refresh. The codes chosen here have a further effect:
// refresh_google_token marks the account revoked on AuthRequired and PermissionRequired, so moving
// an error to one of them locks the account until the next sign-in.
CoreError map_token_request_error(const TokenRequestFailure& failure) {
  switch (failure.kind) {
    case Kind::ErrorAnswer:
      if (failure.error == "invalid_grant") return access_expired();
      if (failure.error == "access_denied" || failure.error == "admin_policy_enforced")
        return core_error("PermissionRequired",
                          "Google access was denied. Check permissions or contact your administrator.",
                          false);
      if (failure.error == "server_error" || failure.error == "temporarily_unavailable")
        return core_error("Network", "Google sign-in is temporarily unavailable. Try again later.", true);
      return config_invalid_error();
    case Kind::TransportNetwork:
      return core_error("Network", "Could not contact Google. Try again.", true);
    case Kind::TransportThrottled:
      return core_error("Throttled", "Google is temporarily unavailable. Try again later.", true);
    case Kind::TransportInvalid:
    case Kind::Unreadable:
      break;
  }
  return config_invalid_error();
}

// Sends the caller's form, which holds the pairs specific to the grant type, and adds the client's
// own identification.
boost::asio::awaitable<std::expected<TokenResponse, TokenRequestFailure>> request_token(
    std::shared_ptr<const GoogleOAuth> oauth, quillpost_net::form::Pairs form) {
  const auto& registration = oauth->registration();
  form.emplace_back("client_id", registration.client_id);
  // Sent only when the registration has a secret; otherwise the client id stands alone.
  if (registration.client_secret) form.emplace_back("client_secret", *registration.client_secret);
  http::HttpRequest request;
  request.method = "POST";
  request.url = oauth->endpoints().token;
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = quillpost_net::form::encode(form);
  // The status decides before the body is read: a throttled or redirected answer is not read at all.
  const auto throttled = [](int status) { return status == 429 || (status >= 500 && status <= 599); };
  const auto redirected = [](int status) { return status >= 300 && status <= 399; };
  auto seen = std::make_shared<sign_in::BoundedAnswer>();
  http::BodySink sink;
  // Returning false stops the transfer. Statuses such as 400 are let through, because their body
  // holds the OAuth error, for example "invalid_grant".
  sink.on_head = [seen, throttled, redirected](const http::HttpResponseHead& head) {
    seen->head_seen = true;
    seen->status = head.status;
    if (throttled(head.status) || redirected(head.status)) return false;
    seen->too_large = head.content_length && *head.content_length > kMaxAnswerBytes;
    return !seen->too_large;
  };
  sink.on_data = sign_in::bounded_body(seen, kMaxAnswerBytes);
  request.sink = std::move(sink);
  auto answer = co_await oauth->http().send(std::move(request));
  // What the head showed takes precedence over the send's own result, which may be an error merely
  // because the sink stopped the transfer.
  if (seen->head_seen && throttled(seen->status))
    co_return std::unexpected(failure(Kind::TransportThrottled));
  if (seen->head_seen && redirected(seen->status)) co_return std::unexpected(failure(Kind::TransportInvalid));
  if (seen->too_large) co_return std::unexpected(failure(Kind::TransportInvalid));
  if (!answer) {
    // A cancelled or timed-out request counts as a network failure, so the caller is told to try
    // again and the account is not marked revoked.
    switch (answer.error().kind) {
      case http::HttpErrorKind::Connect:
      case http::HttpErrorKind::Timeout:
      case http::HttpErrorKind::Tls:
      case http::HttpErrorKind::Network:
      case http::HttpErrorKind::Cancelled:
        co_return std::unexpected(failure(Kind::TransportNetwork));
      default:
        co_return std::unexpected(failure(Kind::TransportInvalid));
    }
  }
  // The sink collected the body outside the response, so it is put back before read_token_answer
  // looks at it.
  answer->body = std::move(seen->body);
  co_return read_token_answer(*answer);
}

// Returns the cached access token while it lasts, otherwise trades the stored refresh token for a
// new one. The token lock is held throughout, network request included: a second caller waits,
// then finds the first one's token in the cache instead of using the refresh token again.
boost::asio::awaitable<std::expected<std::string, CoreError>> refresh_google_token(
    std::shared_ptr<const GoogleOAuth> oauth, GoogleIdentity identity) {
  auto key = google_credential_key(*oauth, identity.subject, identity.email);
  if (!key) co_return std::unexpected(key.error());
  auto guard = co_await oauth->token_lock().lock();
  if (!guard) co_return std::unexpected(core_error("Network", "Could not contact Google. Try again.", true));
  GoogleTokenState& state = oauth->state();
  // Saves a request that Google has already refused. complete_google_sign_in removes the mark.
  if (state.revoked.contains(*key)) co_return std::unexpected(access_expired());
  if (auto cached = state.tokens.find(*key); cached != state.tokens.end()) {
    if (cached->second.email != identity.email) co_return std::unexpected(access_expired());
    // At exactly `expires_at` the token already counts as expired.
    if (oauth->clock().steady_now() < cached->second.expires_at) co_return cached->second.access_token;
    // Removed before the refresh, so a failure below leaves no expired entry behind.
    state.tokens.erase(cached);
  }

  auto current = co_await current_grant(oauth, *key);
  if (!current) co_return std::unexpected(current.error());
  if (!*current) co_return std::unexpected(access_expired());
  Grant grant = std::move(**current);
  // Checked before anything is sent: the grant must belong to this account and client, and its
  // scopes must cover what this registration now needs. Extending the configured scopes therefore
  // forces a new sign-in for older grants.
  if (!check_stored_grant(grant, identity.subject, identity.email, oauth->registration().client_id) ||
      !scopes_cover(grant.scopes, oauth->scopes()))
    co_return std::unexpected(grant_mismatch());

  quillpost_net::form::Pairs form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", grant.refresh_token);
  auto answer = co_await request_token(oauth, std::move(form));
  if (!answer) {
    CoreError error = map_token_request_error(answer.error());
    // Only a definite refusal sets the mark. After a network or throttling error the next call may
    // try again with the same grant.
    if (error.code == ErrorCode::AuthRequired || error.code == ErrorCode::PermissionRequired)
      state.revoked.insert(*key);
    co_return std::unexpected(std::move(error));
  }
  // An account that granted full Gmail access is held to the deletion scopes, so losing that
  // access shows up here; other accounts need only the configured scopes.
  const bool deletion =
      oauth->scopes() == google_full_scopes() &&
      std::find(grant.scopes.begin(), grant.scopes.end(), kFullGmailScope) != grant.scopes.end();
  const auto& expected = deletion ? google_deletion_scopes() : oauth->scopes();
  // OAuth lets a refresh answer leave out the scope when it is unchanged, so the stored scopes are
  // passed along.
  auto checked = check_token_response(*answer, grant.scopes, expected, oauth->clock().steady_now());
  if (!checked) {
    if (checked.error().code == ErrorCode::PermissionRequired) state.revoked.insert(*key);
    co_return std::unexpected(checked.error());
  }
  // Refused before `grant` is changed or written, so the keychain keeps the previous refresh
  // token.
  if (answer->refresh_token && !is_token_text(*answer->refresh_token))
    co_return std::unexpected(config_invalid_error());
  grant.scopes = checked->scopes;
  // Google may replace the refresh token; without a replacement the stored one stays in use.
  if (answer->refresh_token) grant.refresh_token = *answer->refresh_token;

  const std::string text = write_grant_json(grant);
  // The keychain comes before the cache. If the write fails, the caller gets the error and no
  // token is cached, so the cache does not run ahead of the stored grant.
  auto written = co_await keychain_task(
      oauth, [&]() { return store_local_google_grant(oauth->credentials(), *key, text); });
  if (!written) co_return std::unexpected(written.error());
  state.tokens.insert_or_assign(*key, CachedGoogleToken{.access_token = checked->access_token,
                                                        .email = identity.email,
                                                        .expires_at = checked->expires_at});
  co_return checked->access_token;
}

namespace {

// The answer of `has_deletion_permission`, and whether it is the failure of the keychain's read (of its
// task or of the keychain itself).
struct DeletionCheck {
  std::expected<bool, CoreError> allowed;
  // Also set when the token lock cannot be taken. A grant that was read but is too large or
  // malformed leaves it false, and its own error is kept.
  bool read_failed = false;
};

// Answers from the stored grant alone, without a request to Google, so a permission withdrawn
// there goes unnoticed here.
boost::asio::awaitable<DeletionCheck> check_deletion_grant(std::shared_ptr<const GoogleOAuth> oauth,
                                                           GoogleIdentity identity) {
  // Without the full scopes configured the answer is no, and the keychain is not read.
  if (oauth->scopes() != google_full_scopes()) co_return DeletionCheck{false};
  auto key = google_credential_key(*oauth, identity.subject, identity.email);
  if (!key) co_return DeletionCheck{std::unexpected(key.error())};
  auto guard = co_await oauth->token_lock().lock();
  if (!guard) co_return DeletionCheck{std::unexpected(keychain_access_error()), true};
  auto stored = co_await keychain_task(oauth, [&]() -> std::expected<std::optional<std::string>, CoreError> {
    // The store's own error is passed on here, unlike in current_grant; has_deletion_permission
    // hands it to its caller.
    return oauth->credentials().read_secret(*key);
  });
  // The rest works on a local copy, so other users of the lock need not wait for the parsing.
  guard->unlock();
  if (!stored) co_return DeletionCheck{std::unexpected(stored.error()), true};
  if (!*stored) co_return DeletionCheck{false};
  if ((*stored)->size() > kMaxStoredGrantBytes)
    co_return DeletionCheck{std::unexpected(config_invalid_error())};
  auto grant = read_grant_json(**stored);
  if (!grant) co_return DeletionCheck{std::unexpected(config_invalid_error())};
  // A grant of another account or client, or one with too few scopes, gives false and not an
  // error.
  co_return DeletionCheck{
      check_stored_grant(*grant, identity.subject, identity.email, oauth->registration().client_id) &&
      scopes_cover(grant->scopes, google_deletion_scopes())};
}

}  // namespace

boost::asio::awaitable<std::expected<bool, CoreError>> has_deletion_permission(
    std::shared_ptr<const GoogleOAuth> oauth, GoogleIdentity identity) {
  auto checked = co_await check_deletion_grant(std::move(oauth), std::move(identity));
  co_return std::move(checked.allowed);
}

// Takes the entry name and not an identity. The state in memory changes first and the keychain
// last, all under one lock.
boost::asio::awaitable<std::expected<void, CoreError>> forget_grant(std::shared_ptr<const GoogleOAuth> oauth,
                                                                    std::string key) {
  auto guard = co_await oauth->token_lock().lock();
  if (!guard) co_return std::unexpected(keychain_access_error());
  GoogleTokenState& state = oauth->state();
  // Wrapping round to 0 could make an old pending sign-in look current again, so the last value is
  // refused before anything changes.
  if (state.generation == std::numeric_limits<std::uint64_t>::max())
    co_return std::unexpected(config_invalid_error());
  // One counter serves all accounts, so this cancels every sign-in still pending, including one
  // for a different account.
  ++state.generation;
  state.tokens.erase(key);
  // Set before the removal, so refresh_google_token refuses the account even if the keychain keeps
  // its entry.
  state.revoked.insert(key);
  auto removed =
      co_await keychain_task(oauth, [&]() { return remove_local_google_grant(oauth->credentials(), key); });
  co_return removed;
}

provider::ProviderFuture<std::string> GoogleStateStore::access_token() {
  auto token = co_await refresh_google_token(oauth_, identity_);
  if (!token) co_return std::unexpected(to_provider_error(token.error()));
  co_return std::move(*token);
}

// Drops the cached token only if it is the one the caller names. If another caller has since
// replaced token A with B, a late call for A leaves B alone. The grant and the revoked mark are
// untouched, so the next access_token call refreshes. Failures end quietly, as there is no result
// to carry them.
boost::asio::awaitable<void> GoogleStateStore::invalidate_token(std::string token) {
  auto key = google_credential_key(*oauth_, identity_.subject, identity_.email);
  if (!key) co_return;
  auto guard = co_await oauth_->token_lock().lock();
  if (!guard) co_return;
  namespace identity = quillpost_contracts::identity;
  auto& tokens = oauth_->state().tokens;
  auto cached = tokens.find(*key);
  if (cached != tokens.end() &&
      identity::fingerprint_of(cached->second.access_token) == identity::fingerprint_of(token))
    tokens.erase(cached);
}

// Asks the stored grant first, which is cheaper and gives a clear refusal, and then makes sure
// that a token can be had.
provider::ProviderFuture<void> GoogleStateStore::ensure_deletion_permission() {
  auto checked = co_await check_deletion_grant(oauth_, identity_);
  // A keychain that cannot be read is reported as such here, not with the keychain's own words.
  if (checked.read_failed) co_return std::unexpected(to_provider_error(keychain_access_error()));
  const auto& allowed = checked.allowed;
  if (!allowed) co_return std::unexpected(to_provider_error(allowed.error()));
  if (!*allowed)
    co_return std::unexpected(provider::ProviderError::auth(provider::AuthError::PermissionDenied));
  // The token itself is not returned; it stays in the cache, where the deletion's own access_token
  // call can find it. The call matters for its errors, such as a revoked grant.
  auto token = co_await refresh_google_token(oauth_, identity_);
  if (!token) co_return std::unexpected(to_provider_error(token.error()));
  co_return std::expected<void, provider::ProviderError>{};
}

}  // namespace quillpost_core::google_oauth
