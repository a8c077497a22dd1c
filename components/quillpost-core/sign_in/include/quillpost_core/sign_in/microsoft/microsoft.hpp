#pragma once
// Microsoft sign-in: the grant kept in the keychain, the identity platform's token answer, and the token
// source of a Microsoft Graph account, which refreshes with the grant and proves with a profile request
// that the new token belongs to the account's user.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/credential_store.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_core::microsoft {

/// The stored sign-in of one Microsoft account.
struct Grant {
  std::uint8_t version = 1;
  std::string client;
  std::string user;
  std::string email;
  std::string refresh;
  friend bool operator==(const Grant&, const Grant&) = default;
};

/// The compact JSON object {"version","client","user","email","refresh"}.
std::string encode_grant(const Grant& grant);
/// Reads a stored grant (members in any order, unknown ones skipped, none missing or repeated, `version`
/// an integer 0 to 255); none when the text is not one.
std::optional<Grant> decode_grant(std::string_view text);

/// "quillpost/profile-{profile key}/microsoft-{SHA-256 hex of "client:user"}/oauth-v1".
std::string microsoft_credential_key(std::string_view profile_key, std::string_view client_id,
                                     std::string_view user_id);

/// The "scope" text of a mode: the Graph permissions of the mode with the Graph resource prefix, then
/// "offline_access".
std::string microsoft_scope(bool full_access);

/// A checked token answer.
struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
};

/// Reads a token answer, in this order: "token_type" bearer (any case); the permissions of "scope" (its
/// pieces between runs of Unicode white space, Graph prefix removed; none when it is missing or not a
/// text), which must grant Mail.ReadWrite, Mail.Send, Calendars.ReadWrite and User.Read with
/// `full_access`, else Mail.Read and User.Read and no other "Mail." permission; "access_token" and an
/// optional "refresh_token" of 1 to 65535 bytes without control characters; "expires_in" 1 to 86400.
/// Errors: "Protocol" "Microsoft sign-in returned an invalid response", "PermissionDenied" "Microsoft did
/// not grant the requested permissions".
std::expected<TokenAnswer, CoreError> parse_token_response(std::string_view body, bool full_access);

/// The HTTP client of the identity platform's token requests: no redirects followed, a 10-second connect and
/// a 30-second request time-out. Errors: "Protocol" "Microsoft sign-in returned an invalid response".
std::expected<std::shared_ptr<quillpost_net::http::HttpClient>, CoreError> microsoft_http_client(
    boost::asio::any_io_executor executor);

/// The refresh failure of a token request client that could not be built: a passing failure when `failure`
/// is retryable ("Microsoft authorization temporarily unavailable"), else a new sign-in; its texts are
/// dropped.
quillpost_contracts::provider::ProviderError refresh_unavailable_error(const CoreError& failure);

/// The identity platform's token address: a setting with Microsoft's published value.
struct MicrosoftEndpoints {
  std::string token = "https://login.microsoftonline.com/organizations/oauth2/v2.0/token";
};

/// Who a Graph access token belongs to.
struct MicrosoftProfile {
  std::string user_id;
  std::string email;
};

/// Reads whom a token source's tokens belong to, as the Graph user id and the address: the program hands
/// the Graph provider's own reader (`quillpost_graph::identity_reader`), so that the profile check maps
/// Graph's answers (statuses, error codes, throttling, broken-off bodies) as every Graph request does.
using ProfileReader =
    std::function<quillpost_contracts::provider::ProviderFuture<std::pair<std::string, std::string>>(
        std::shared_ptr<quillpost_contracts::provider::AccessTokenSource> tokens)>;

/// The profile that `access_token` belongs to, read by `reader` with a `FixedTokenSource`: the user id
/// (1 to 128 bytes) and the address ("mail" when not empty, else "userPrincipalName": at most 320 bytes
/// with an at sign, no control characters). Errors: the Graph provider's (Auth SignInRequired on a second
/// 401, Auth PermissionDenied on 403, Throttled, Network, TooLarge, NotFound, Conflict, Protocol with
/// Graph's rejection text or "Invalid Microsoft Graph response or continuation"); the last also without a
/// reader.
boost::asio::awaitable<std::expected<MicrosoftProfile, quillpost_contracts::provider::ProviderError>>
read_microsoft_profile(ProfileReader reader, std::string access_token);

/// A token source that hands out one access token already known (a sign-in's before its grant is stored,
/// a refresh's before it is cached); a refused token changes nothing.
class FixedTokenSource final : public quillpost_contracts::provider::AccessTokenSource {
 public:
  explicit FixedTokenSource(std::string token) : token_(std::move(token)) {}
  quillpost_contracts::provider::ProviderFuture<std::string> access_token() override;
  boost::asio::awaitable<void> invalidate_token(std::string token) override;

 private:
  std::string token_;
};

/// What every Microsoft token source of one core shares: one refresh at a time across all accounts.
struct MicrosoftTokenState {
  quillpost_platform::AsyncMutex refresh_gate;
};

/// The token source of one Microsoft Graph account.
class MicrosoftTokenSource final : public quillpost_contracts::provider::AccessTokenSource {
 public:
  struct Parts {
    std::string user_id;
    std::string client_id;
    std::string credential_key;
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<MicrosoftTokenState> shared;
    bool full_access = true;
    MicrosoftEndpoints endpoints;
    std::shared_ptr<quillpost_net::http::HttpClient> http;
    ProfileReader profile;
    quillpost_platform::BlockingPool* blocking_pool = nullptr;
    std::shared_ptr<quillpost_platform::Clock> clock;
  };
  explicit MicrosoftTokenSource(Parts parts) : parts_(std::move(parts)) {}

  /// The cached token while fresh, else a refreshed one whose profile id is the account's user.
  /// Errors: Auth(SignInRequired) (no or mismatching grant, refused refresh), Auth(PermissionDenied)
  /// (another user), Network (passing failures), Protocol (keychain unavailable; malformed answers),
  /// Throttled, NotFound, Conflict, TooLarge.
  quillpost_contracts::provider::ProviderFuture<std::string> access_token() override;
  /// Empties the cache when it holds exactly `token`.
  boost::asio::awaitable<void> invalidate_token(std::string token) override;

 private:
  struct Cached {
    std::string access_token;
    quillpost_platform::Clock::SteadyTime expires_at;
  };
  Parts parts_;
  quillpost_platform::AsyncMutex cache_lock_;
  std::optional<Cached> cache_;
};

}  // namespace quillpost_core::microsoft
