#pragma once
// The Google browser sign-in: an OAuth 2 authorization-code flow with PKCE (S256) whose answer comes back
// to a listener on 127.0.0.1, the exchange of the code, the proof of who signed in, and the grant stored
// in the keychain.
//
//   auto pending = co_await start_google_sign_in(expected, hint, oauth, google_full_scopes());
//   open_in_browser(pending->authorization_url);          // on the blocking pool
//   auto identity = co_await await_google_sign_in(std::move(*pending));

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"

namespace quillpost_core::google_oauth {

/// The path of the loopback callback.
inline constexpr std::string_view kCallbackPath = "/oauth/google/callback";
/// How long a started sign-in waits for the browser.
inline constexpr std::chrono::seconds kSignInLifetime{300};

/// A check run by the completion once it knows who signed in and before anything is stored; its error
/// ends the sign-in with nothing written.
using BeforeStore =
    std::function<boost::asio::awaitable<std::expected<void, CoreError>>(const GoogleIdentity&)>;

/// A started sign-in. Owns the loopback listener (closed when the record is dropped); none when the
/// registration has a fixed redirect address, which `redirect_url` then holds.
struct PendingGoogleSignIn {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;
  std::string redirect_url;
  std::string authorization_url;
  std::string state;
  std::string pkce_verifier;
  std::optional<GoogleIdentity> expected_identity;
  std::shared_ptr<const GoogleOAuth> oauth;
  std::vector<std::string> scopes;
  std::uint64_t generation = 0;
  quillpost_platform::Clock::SteadyTime deadline;
  BeforeStore before_store;
};

/// Prepares a sign-in: checks the expected identity (which replaces any login hint) and the login hint
/// (trimmed; no control character; at most 320 bytes, "local@domain.tld" without white space), binds the
/// listener on 127.0.0.1 (not for a registration with a fixed redirect address, whose address it uses
/// instead), makes the PKCE pair and the state, builds the authorization address and reads
/// the token state's generation. Errors: `config_invalid_error`, "InvalidInput" "Enter a valid Google
/// email address.", "Network" "Could not start the local Google sign-in callback." (retryable).
boost::asio::awaitable<std::expected<PendingGoogleSignIn, CoreError>> start_google_sign_in(
    std::optional<GoogleIdentity> expected, std::optional<std::string> login_hint,
    std::shared_ptr<const GoogleOAuth> oauth, std::vector<std::string> scopes);

/// Runs "xdg-open" with the address as its one argument and waits for it. Blocking: call it on the
/// blocking pool. Errors: "Protocol" "Could not open Google sign-in in your browser".
std::expected<void, CoreError> open_in_browser(std::string_view address);

/// Waits for the browser's answer and completes the sign-in (code exchange, user information and Gmail
/// profile that must agree, the expected identity, a refresh token, the grant written under the token
/// lock unless the generation moved) before the deadline. Errors: "Timeout" "Google sign-in expired.
/// Start sign-in again.", "Unsupported" "Not supported: iOS Google sign-in requires an iPhone or iPad" (a
/// sign-in without listener, of a fixed redirect address), "Cancelled" (refused in the browser; generation
/// changed), "IdentityMismatch", "AuthRequired", "CredentialStorage", and the errors of the token request
/// and resource reads.
boost::asio::awaitable<std::expected<GoogleIdentity, CoreError>> await_google_sign_in(
    PendingGoogleSignIn pending);

/// GET of a Google resource with the access token; the body (at most 65536 bytes) of a 2xx answer.
/// Errors: "Network" "Could not contact Google. Try again." (retryable), "AuthRequired" (401),
/// "PermissionRequired" (403), "Throttled" (429, 5xx; retryable), `config_invalid_error`.
boost::asio::awaitable<std::expected<std::string, CoreError>> fetch_google_resource(
    std::shared_ptr<const GoogleOAuth> oauth, std::string address, std::string access_token);

}  // namespace quillpost_core::google_oauth
