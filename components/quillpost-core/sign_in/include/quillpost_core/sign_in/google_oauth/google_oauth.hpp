#pragma once
// Google sign-in: the client object, the stored grant, the checks of Google's answers and the token
// refresh behind the Google providers' access tokens.
//
// One `GoogleOAuth` per core joins the client registration, the endpoint addresses (settings with
// Google's published values; tests point them at fakes), the HTTP client, the profile key of the data
// directory, the keychain and the token state shared by every Google account. A grant (the refresh token
// and the identity it was issued for) lives only in the keychain; access tokens live only in memory.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/credential_store.hpp"
#include "quillpost_core/sign_in/google_oauth/local_grant.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_core::google_oauth {

/// Google's OpenID Connect issuer; written into every grant and mixed into every keychain entry name.
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";
/// The scope of complete access to a Gmail mailbox, permanent deletion included.
inline constexpr std::string_view kFullGmailScope = "https://mail.google.com/";
/// The fixed end of every Google OAuth client identifier.
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";

/// The seven scopes of an ordinary sign-in, in the order they are requested.
const std::vector<std::string>& google_full_scopes();
/// The six scopes of a sign-in through a fixed redirect address: the first six of `google_full_scopes`
/// (without the tasks scope), in the same order.
const std::vector<std::string>& google_mobile_scopes();
/// The seven read-only scopes of a migration instance's sign-in, in the order they are requested.
const std::vector<std::string>& google_migration_scopes();
/// The seven of `google_full_scopes` followed by `kFullGmailScope`: what permanent deletion needs.
const std::vector<std::string>& google_deletion_scopes();

/// The four Google addresses the sign-in talks to. Settings: `google_endpoints()` gives Google's
/// published addresses; tests and other deployments may replace them.
struct GoogleEndpoints {
  std::string authorization;
  std::string token;
  std::string userinfo;
  std::string gmail_profile;
};
GoogleEndpoints google_endpoints();

/// The checked client registration of the program.
struct GoogleClientRegistration {
  std::string client_id;
  std::optional<std::string> client_secret;
  /// A redirect address of the registration itself, to which Google sends the browser instead of the
  /// loopback listener (a registration for platforms that cannot listen on the loopback interface). The
  /// program's own registration never has one; only one given to a migration instance can carry it.
  std::optional<quillpost_net::url::Url> fixed_redirect_uri = std::nullopt;
};

/// Whether a registration's client identifier is Google's kind (at most 256 letters, digits, ".", "_" and
/// "-", ending in Google's installed-application suffix) and its secret, if any, 1 to 16384 visible ASCII
/// bytes.
bool valid_client_registration(const GoogleClientRegistration& registration);

/// Reads the registration document {"installed": {"client_id", "client_secret"?, "auth_uri"?,
/// "token_uri"?, ...}} (at most 65536 bytes, duplicate members refused, other members skipped);
/// "auth_uri" and "token_uri" must name `endpoints`' addresses (the version-1 authorization path also
/// passes). Errors: `config_invalid_error`.
std::expected<GoogleClientRegistration, CoreError> parse_client_registration(
    std::string_view document, const GoogleEndpoints& endpoints);

/// The program's own registration from the values its build carries: the registration document they make
/// ({"installed": {"client_id", "client_secret"}}, no secret when it is empty), read by
/// `parse_client_registration`. Errors: `config_invalid_error`.
std::expected<GoogleClientRegistration, CoreError> built_in_registration(std::string_view client_id,
                                                                         std::string_view client_secret,
                                                                         const GoogleEndpoints& endpoints);

/// "Protocol" "Google sign-in configuration or response is invalid.", not retryable.
CoreError config_invalid_error();

/// True when every required scope is granted: "email" and the userinfo.email scope stand for each other,
/// and `kFullGmailScope` also satisfies gmail.modify. More than 32 granted scopes cover nothing.
bool scopes_cover(const std::vector<std::string>& granted, const std::vector<std::string>& required);

/// Google's token answer as read from the wire.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  /// The "scope" member split at single spaces; none when the answer had no such member.
  std::optional<std::vector<std::string>> scopes;
};

/// A checked access token.
struct GoogleAccessToken {
  std::string access_token;
  std::string email;
  quillpost_platform::Clock::SteadyTime expires_at;
  std::vector<std::string> scopes;
};

/// Checks a token answer: the granted scopes (the answer's, else `requested`, else "PermissionRequired"
/// "Google did not confirm the required permissions.") must cover `required` (else "PermissionRequired"
/// "Google mail permission was not granted. Sign in again to enable mail."); "expires_in" 61 to 86400,
/// a Bearer type and an access token of 1 to 16384 visible ASCII bytes (else `config_invalid_error`).
/// The token is handed out until 60 s before the end of the stated lifetime.
std::expected<GoogleAccessToken, CoreError> check_token_response(
    const TokenResponse& response, const std::optional<std::vector<std::string>>& requested,
    const std::vector<std::string>& required, quillpost_platform::Clock::SteadyTime now);

/// A sign-in failure as the Google providers see it: "IdentityMismatch", "PermissionDenied",
/// "AuthRequired" and "Auth" become Auth(SignInRequired); other retryable errors Network("Google
/// authorization is temporarily unavailable"); the rest Protocol with the message.
quillpost_contracts::provider::ProviderError to_provider_error(const CoreError& error);

/// Shape check of a Google identity: subject 1 to 255 bytes of ASCII letters, digits, "_" and "-"; e-mail
/// address at most 320 bytes, exactly one "@" with text on both sides, no white space or control
/// character. Errors: `config_invalid_error`.
std::expected<void, CoreError> validate_google_identity(std::string_view subject, std::string_view email);

/// The stored sign-in of one Google account.
struct Grant {
  std::uint8_t version = 1;
  std::string issuer;
  std::string client_id;
  std::string subject;
  std::string email;
  std::vector<std::string> scopes;
  std::string refresh_token;
  friend bool operator==(const Grant&, const Grant&) = default;
};

/// Reads a stored grant: one JSON object (members in any order, unknown ones skipped, none missing or
/// repeated; `version` an integer 0 to 255) or an array of the seven values in member order. None when
/// the text is not such a value.
std::optional<Grant> read_grant_json(std::string_view text);
/// The compact JSON object with the members in declaration order.
std::string write_grant_json(const Grant& grant);
/// True when the grant is of version 1, from `kGoogleIssuer`, for `client_id`, `subject` and `email`
/// (exact bytes) and carries a refresh token of 1 to 16384 visible ASCII bytes. Scopes are not looked at.
bool check_stored_grant(const Grant& grant, std::string_view subject, std::string_view email,
                        std::string_view client_id);
/// Whether a text may serve as a refresh or access token: 1 to 16384 bytes, each 0x21 to 0x7E.
bool is_token_text(std::string_view text);

/// An access token kept for the entry name of its grant.
struct CachedGoogleToken {
  std::string access_token;
  std::string email;
  quillpost_platform::Clock::SteadyTime expires_at;
};

/// The run-time state of every Google sign-in of the core, behind `GoogleOAuth::token_lock`.
struct GoogleTokenState {
  /// Counts changes of stored grants that must cancel sign-ins started before them.
  std::uint64_t generation = 0;
  std::map<std::string, CachedGoogleToken, std::less<>> tokens;
  /// Entry names whose access is known to be gone: no request is made for them until a new sign-in.
  std::set<std::string, std::less<>> revoked;
};

/// The Google client object of the core. Immutable except for its token state.
class GoogleOAuth {
 public:
  struct Parts {
    GoogleClientRegistration registration;
    GoogleEndpoints endpoints;
    std::shared_ptr<quillpost_net::http::HttpClient> http;
    std::string profile_key;
    std::shared_ptr<CredentialStore> credentials;
    std::vector<std::string> scopes;
    quillpost_platform::BlockingPool* blocking_pool = nullptr;
    std::shared_ptr<quillpost_platform::Clock> clock;
  };
  /// Checks the profile key: 64 lowercase hexadecimal digits, or, when the registration has a fixed
  /// redirect address, also "mobile-" and a lowercase UUID of version 4. Errors: `config_invalid_error`.
  static std::expected<std::shared_ptr<GoogleOAuth>, CoreError> create(Parts parts);

  /// What the client was made of (a migration client is made from the program's, with its own registration).
  const Parts& parts() const { return parts_; }
  const GoogleClientRegistration& registration() const { return parts_.registration; }
  const GoogleEndpoints& endpoints() const { return parts_.endpoints; }
  quillpost_net::http::HttpClient& http() const { return *parts_.http; }
  const std::string& profile_key() const { return parts_.profile_key; }
  CredentialStore& credentials() const { return *parts_.credentials; }
  const std::vector<std::string>& scopes() const { return parts_.scopes; }
  quillpost_platform::BlockingPool& blocking_pool() const { return *parts_.blocking_pool; }
  quillpost_platform::Clock& clock() const { return *parts_.clock; }

  /// Guards `state()`; waiters are served in arrival order.
  quillpost_platform::AsyncMutex& token_lock() const { return token_lock_; }
  /// Only while `token_lock()` is held.
  GoogleTokenState& state() const { return state_; }

 private:
  explicit GoogleOAuth(Parts parts) : parts_(std::move(parts)) {}
  Parts parts_;
  mutable quillpost_platform::AsyncMutex token_lock_;
  mutable GoogleTokenState state_;
};

/// The program's client object: `parts` asking for `google_full_scopes`, or `google_mobile_scopes` when the
/// registration has a fixed redirect address (the scopes `parts` names are replaced). Errors: those of
/// `GoogleOAuth::create`.
std::expected<std::shared_ptr<GoogleOAuth>, CoreError> desktop_google_oauth(GoogleOAuth::Parts parts);

/// Whether `key` is a profile key of the mobile form: "mobile-" and a UUID of version 4 in lower case
/// (8-4-4-4-12 hexadecimal digits, the version digit "4", the variant digit one of "8", "9", "a", "b").
bool is_mobile_profile_key(std::string_view key);

/// The HTTP client of the Google sign-in: no redirects, 10 s to connect, 30 s per request. `extra`
/// carries deployment choices (connect overrides, trust anchors) and is otherwise left as given.
/// Errors: `config_invalid_error`.
std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, CoreError> google_http_client(
    boost::asio::any_io_executor executor, quillpost_net::http::HttpClientOptions extra = {});

/// "quillpost/profile-{profile key}/google-{digest}/oauth-v1", the digest being the SHA-256 (lowercase
/// hex) of the compact JSON array [client_id, issuer, subject]. Errors: `config_invalid_error` when the
/// identity fails `validate_google_identity`.
std::expected<std::string, CoreError> google_credential_key(const GoogleOAuth& oauth,
                                                            std::string_view subject, std::string_view email);

/// The same name from its parts, for a grant of any client registration (no identity check).
std::string grant_entry_name(std::string_view profile_key, std::string_view client_id,
                             std::string_view subject);

/// Forgets the grant of an account whose entry name is `key` (account removal): under the token lock the
/// generation advances (cancelling sign-ins begun before), the cached token goes, the
/// name is marked revoked, and the keychain entry is removed. Errors: `config_invalid_error` (generation
/// exhausted), `keychain_access_error`.
boost::asio::awaitable<std::expected<void, CoreError>> forget_grant(std::shared_ptr<const GoogleOAuth> oauth,
                                                                    std::string key);

/// Why a request to the token endpoint failed.
struct TokenRequestFailure {
  enum class Kind : std::uint8_t {
    ErrorAnswer,         // an OAuth error answer; `error` holds its "error" code
    TransportNetwork,    // the endpoint could not be reached or the exchange broke off
    TransportThrottled,  // status 429 or 500 to 599
    TransportInvalid,    // a redirect, an oversized answer, or another refusal of the transport
    Unreadable,          // an answer that is not the expected JSON
  };
  Kind kind = Kind::Unreadable;
  std::string error;
};

/// The user-facing error of a failed token request (see the table in the source). Never fails.
CoreError map_token_request_error(const TokenRequestFailure& failure);

/// POSTs `form` (to which the client identification is appended) to the token endpoint and reads the
/// answer: 200 must be a non-empty JSON token answer, other statuses an OAuth error answer; bodies are
/// capped at 65536 bytes.
boost::asio::awaitable<std::expected<TokenResponse, TokenRequestFailure>> request_token(
    std::shared_ptr<const GoogleOAuth> oauth, quillpost_net::form::Pairs form);

/// A Google account as the token refresh needs it.
struct GoogleIdentity {
  std::string subject;
  std::string email;
  friend bool operator==(const GoogleIdentity&, const GoogleIdentity&) = default;
};

/// An access token for the account: the cached one while fresh, else one obtained with the stored grant
/// (read from the keychain, exchanged at the token endpoint, written back with the confirmed scopes and
/// a rotated refresh token). Holds the token lock throughout. Errors: "AuthRequired" (no grant, revoked,
/// mismatching grant, invalid_grant), "PermissionRequired", "CredentialStorage" (keychain unreadable, the
/// new grant not written: its token is neither cached nor handed out, or an earlier rotated grant still
/// not written), "Network", "Throttled", "Protocol".
boost::asio::awaitable<std::expected<std::string, CoreError>> refresh_google_token(
    std::shared_ptr<const GoogleOAuth> oauth, GoogleIdentity identity);

/// Whether the account's grant in the keychain allows permanent deletion: the client requests exactly
/// `google_full_scopes()` and a grant matching client and identity covers `google_deletion_scopes()`.
/// Errors: `config_invalid_error` (malformed identity or stored grant), `keychain_access_error`, the
/// keychain's own read error.
boost::asio::awaitable<std::expected<bool, CoreError>> has_deletion_permission(
    std::shared_ptr<const GoogleOAuth> oauth, GoogleIdentity identity);

/// The token source of one Google account, handed to its providers.
class GoogleStateStore final : public quillpost_contracts::provider::GoogleAccessTokenSource {
 public:
  GoogleStateStore(std::shared_ptr<const GoogleOAuth> oauth, GoogleIdentity identity)
      : oauth_(std::move(oauth)), identity_(std::move(identity)) {}

  /// `refresh_google_token`, its errors converted by `to_provider_error`.
  quillpost_contracts::provider::ProviderFuture<std::string> access_token() override;
  /// Drops the cached token when its SHA-256 digest equals that of `token`.
  boost::asio::awaitable<void> invalidate_token(std::string token) override;
  /// Auth(PermissionDenied) unless `has_deletion_permission`; then refreshes the token. A keychain that
  /// cannot be read gives `keychain_access_error`, converted.
  quillpost_contracts::provider::ProviderFuture<void> ensure_deletion_permission() override;

 private:
  std::shared_ptr<const GoogleOAuth> oauth_;
  GoogleIdentity identity_;
};

}  // namespace quillpost_core::google_oauth
