#pragma once
// Microsoft Graph accounts signed in through the Microsoft identity platform in the browser: the program's
// client registrations, whether sign-in is available, adding or reconnecting an account, and the token
// source each Graph account's provider is built with.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft.hpp"

namespace quillpost_core {
class Core;
struct CoreServices;
}  // namespace quillpost_core

namespace quillpost_core::microsoft {

/// Where the identity platform and Graph answer: settings with Microsoft's published values.
struct MicrosoftSignInEndpoints {
  std::string authorization = "https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize";
  MicrosoftEndpoints token_endpoint;
};

/// The Microsoft sign-in settings of the program. The two client registrations are build settings, each a
/// small JSON document {"client_id": "<lowercase UUID>"}: the first for read-only mail access, the second
/// for full access. A build without them has no Microsoft sign-in.
class MicrosoftAccounts {
 public:
  struct Parts {
    std::string read_only_registration;
    std::string full_registration;
    /// Full mode (read-write mail, sending, calendars) unless the core was opened for a read-only use.
    bool full_access = true;
    MicrosoftSignInEndpoints endpoints;
    /// The HTTP client of the token requests; none builds the default one on first use.
    std::shared_ptr<quillpost_net::http::HttpClient> http;
    /// The Graph provider's reader of the profile a token belongs to; without one no account is signed in
    /// or connected.
    ProfileReader profile;
    /// The clock of token lifetimes; none gives the system clock.
    std::shared_ptr<quillpost_platform::Clock> clock;
  };
  explicit MicrosoftAccounts(Parts parts) : parts_(std::move(parts)) {
    // The system clock lives for the whole process; the handle only borrows it.
    if (!parts_.clock)
      parts_.clock = std::shared_ptr<quillpost_platform::Clock>(std::shared_ptr<void>(),
                                                                &quillpost_platform::SystemClock::instance());
  }

  const Parts& parts() const { return parts_; }
  /// What every token source of this core shares (one refresh at a time, grants the keychain refused).
  const std::shared_ptr<MicrosoftTokenState>& token_state() const { return token_state_; }

 private:
  Parts parts_;
  std::shared_ptr<MicrosoftTokenState> token_state_ = std::make_shared<MicrosoftTokenState>();
};

/// The Microsoft sign-in of a migration instance (a core opened with `CoreOptions::migration_registration`),
/// which only reads what it moves: the program's settings `program` in read-only mode, that is the
/// read-only registration, read access to mail and the profile only, and an account that is stored
/// without being connected again or synchronised.
std::shared_ptr<const MicrosoftAccounts> migration_sign_in(const MicrosoftAccounts& program);

/// Puts the Microsoft Graph services of a migration instance in `services` in place of the program's:
/// signing in through `migration_sign_in`. A registry without a Microsoft sign-in is left as it is.
std::expected<void, CoreError> use_migration_sign_in(accounts::AccountServicesRegistry& services);

/// Reads one registration document: one object whose only member is "client_id", a 36-character lowercase
/// UUID of version 4 form. Errors: "Protocol" "Microsoft sign-in returned an invalid response".
std::expected<std::string, CoreError> microsoft_client_registration(std::string_view document);

/// The client id of the mode the core runs in. Errors: as `microsoft_client_registration`.
std::expected<std::string, CoreError> microsoft_client_id(const MicrosoftAccounts& accounts);

/// Whether Microsoft sign-in can be offered; never fails.
struct MicrosoftAvailability {
  bool available = false;
  std::optional<std::string> detail;
};
MicrosoftAvailability microsoft_availability(const MicrosoftAccounts& accounts);
/// The answer of a build without Microsoft sign-in (no registration, or no Graph accounts at all).
MicrosoftAvailability microsoft_unavailable();

/// Adds a Microsoft Graph account (no `account_id`) or signs the account `account_id` in again through the
/// browser, checks its identity and connection, stores its grant in the keychain and the account in the
/// store, then (in full mode) starts its synchronisation; answers the stored account.
/// Errors: "Unsupported" ("Not supported: Microsoft desktop sign-in required"), "Protocol" ("Microsoft
/// sign-in is already open", "Microsoft sign-in returned an invalid response", "Could not open Microsoft
/// sign-in in your browser", "Storage worker stopped"), "AuthRequired" ("Sign in to Microsoft again. Your
/// saved data is preserved."), "Cancelled" (refused in the browser), "Timeout", "IdentityMismatch",
/// "PermissionDenied", "Network", and the converted errors of the store, the keychain and the provider.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>> microsoft_sign_in(
    Core core, std::optional<quillpost_contracts::identity::LocalId> account_id,
    std::optional<std::string> login_hint);

/// The token source of a stored Microsoft Graph account, refreshed through `sign_in` (none when the build
/// has no Microsoft sign-in). Errors: "AuthRequired" (no sign-in, no Microsoft identity, or one from a
/// registration this build does not have), the converted store errors.
std::expected<std::shared_ptr<quillpost_contracts::provider::AccessTokenSource>, CoreError>
microsoft_token_source(const CoreServices& services, const std::shared_ptr<const MicrosoftAccounts>& sign_in,
                       quillpost_contracts::identity::LocalId account);

/// Removes a removed account's Microsoft grant from the keychain; nothing when the account had no Microsoft
/// identity. Errors: the keychain's and the store's.
boost::asio::awaitable<std::expected<void, CoreError>> forget_microsoft_grant(
    CoreServices services, std::shared_ptr<const MicrosoftAccounts> sign_in,
    quillpost_contracts::identity::LocalId account);

/// The account services of Microsoft Graph accounts, for the program's registry (`AccountServicesRegistry`):
/// the tokens and user id of their Microsoft grant, their provider records, and the grant's forgetting when
/// an account is removed (`forget_microsoft_grant`). They keep the Microsoft sign-in of the program and its
/// lock.
class GraphServices final : public accounts::SignInServices {
 public:
  /// None: the build has no Microsoft sign-in, so that Microsoft sign-in reports that it is not configured.
  explicit GraphServices(std::shared_ptr<const MicrosoftAccounts> sign_in = nullptr)
      : sign_in_(std::move(sign_in)) {}

  /// The Microsoft sign-in settings; none when the build has no Microsoft sign-in.
  const std::shared_ptr<const MicrosoftAccounts>& sign_in() const { return sign_in_; }

  std::expected<std::shared_ptr<quillpost_contracts::provider::AccessTokenSource>, CoreError> token_source(
      const CoreServices& services, quillpost_contracts::identity::LocalId account) const override;
  std::expected<TokenProviderContext, CoreError> provider_context(
      const CoreServices& services, quillpost_contracts::identity::LocalId account) const override;
  /// "Microsoft sign-in returned an invalid response".
  std::string_view provider_context_stopped_text() const override;
  boost::asio::awaitable<std::expected<void, CoreError>> forget_sign_in(
      CoreServices services, quillpost_contracts::identity::LocalId account) const override;
  /// The Microsoft identity row goes with the account row.
  bool identity_goes_with_account_row() const override { return true; }

 private:
  std::shared_ptr<const MicrosoftAccounts> sign_in_;
};

/// The Microsoft Graph account services the core was opened with; none when the program registered none for
/// Microsoft Graph.
const GraphServices* graph_services(const CoreServices& services);

/// The Microsoft Graph account services (`GraphServices`) with the program's Microsoft sign-in; none gives
/// them without one.
std::shared_ptr<const accounts::AccountServices> graph_account_services(
    std::shared_ptr<const MicrosoftAccounts> sign_in = nullptr);

}  // namespace quillpost_core::microsoft
