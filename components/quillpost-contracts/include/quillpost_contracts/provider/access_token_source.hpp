#pragma once
// The access-token sources through which the Google and Microsoft Graph providers authenticate their
// requests. Providers never hold a refresh token: the core implements these on top of its sign-ins and
// hands one to each provider it builds.

#include <string>

#include "quillpost_contracts/provider/provider_future.hpp"

namespace quillpost_contracts::provider {

/// Bearer tokens for one account. Shared between a provider and its requests; safe to call concurrently.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;

  /// A token to send now: a cached one while it is fresh, else a newly obtained one. Errors: Auth
  /// (SignInRequired: the account must sign in again), Network (a passing failure), Protocol, Throttled.
  virtual ProviderFuture<std::string> access_token() = 0;
  /// The service refused `token` (HTTP 401): forget it unless it was replaced already, so that the next
  /// `access_token` obtains a new one. Never fails.
  virtual boost::asio::awaitable<void> invalidate_token(std::string token) = 0;
};

/// The Google form: also answers whether the account's sign-in allows permanent deletion of mail.
class GoogleAccessTokenSource : public AccessTokenSource {
 public:
  /// Nothing when permanent deletion may go ahead. Errors: Auth (PermissionDenied) when the sign-in lacks
  /// the permission; the errors of `access_token`.
  virtual ProviderFuture<void> ensure_deletion_permission() = 0;
};

}  // namespace quillpost_contracts::provider
