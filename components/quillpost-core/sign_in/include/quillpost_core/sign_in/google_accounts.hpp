#pragma once
// Gmail accounts signed in through Google in the browser: adding one, signing one in again, and the extra
// permission that Gmail needs before it deletes mail permanently.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"

namespace quillpost_core {
class Core;
}  // namespace quillpost_core

namespace quillpost_core::google_accounts {

/// The Google sign-in settings of the program: the client object (none when the build has no Google client
/// registration) and whether it may ask for the full mailbox scope. One browser sign-in runs at a time: it
/// holds the sign-in lock of the Gmail account services (`GmailServices`), taken without waiting.
class GoogleAccounts {
 public:
  explicit GoogleAccounts(std::shared_ptr<google_oauth::GoogleOAuth> google,
                          bool full_mail_permission = false)
      : google_(std::move(google)), full_mail_permission_(full_mail_permission) {}
  /// A program without a Google client of its own, keeping what a client is made of (HTTP client,
  /// endpoints, keychain, profile key, blocking pool, clock; the registration and scopes are not used), so
  /// that a migration instance can still sign in under its own registration.
  explicit GoogleAccounts(google_oauth::GoogleOAuth::Parts client_parts)
      : client_parts_(std::move(client_parts)) {}

  std::shared_ptr<const google_oauth::GoogleOAuth> google() const { return google_; }
  /// Whether the registration may ask for the full mailbox scope (a build setting, off by default).
  bool full_mail_permission() const { return full_mail_permission_; }
  /// What a client of this program is made of: the program's client's parts, or those kept without a
  /// client; none when there are neither.
  const google_oauth::GoogleOAuth::Parts* client_parts() const {
    if (google_) return &google_->parts();
    return client_parts_ ? &*client_parts_ : nullptr;
  }

 private:
  std::shared_ptr<google_oauth::GoogleOAuth> google_;
  bool full_mail_permission_ = false;
  std::optional<google_oauth::GoogleOAuth::Parts> client_parts_;
};

/// The Google sign-in of a migration instance (a core opened with `CoreOptions::migration_registration`),
/// which only reads what it moves: in place of the program's sign-in `program`, a client made of the
/// program's client parts (`GoogleAccounts::client_parts`, also kept by a program without a client of its
/// own) with the migration's own `registration` and the read-only scopes (`google_migration_scopes`), and no
/// full mailbox scope. A migration without a registration, or a program without client parts, has no Google
/// sign-in at all ("not configured"). Errors: "Protocol" "Migration requires its own Google desktop
/// registration" (the client identifier of the program's client, when it has one), the client's
/// `config_invalid_error`.
std::expected<std::shared_ptr<const GoogleAccounts>, CoreError> migration_sign_in(
    const GoogleAccounts& program, const std::optional<google_oauth::GoogleClientRegistration>& registration);

/// Puts the Gmail services of a migration instance in `services` in place of the program's: signing in
/// through `migration_sign_in` under `registration` (none leaves Google sign-in not configured). A registry
/// without Gmail services is left as it is. Errors: those of `migration_sign_in`.
std::expected<void, CoreError> use_migration_sign_in(
    accounts::AccountServicesRegistry& services, const google_oauth::GoogleClientRegistration* registration);

/// The account services of Gmail accounts, for the program's registry (`AccountServicesRegistry`): the
/// tokens of their Google grant, its forgetting when an account is removed, and the permission of permanent
/// deletion (`require_deletion_permission`). They keep the Google sign-in of the program and its lock.
class GmailServices final : public accounts::SignInServices {
 public:
  /// None gives a sign-in without a client registration, so that Google sign-in reports that it is not
  /// configured.
  explicit GmailServices(std::shared_ptr<const GoogleAccounts> sign_in = nullptr);

  /// The Google sign-in settings (never none).
  const GoogleAccounts& sign_in() const { return *sign_in_; }

  std::expected<std::shared_ptr<quillpost_contracts::provider::AccessTokenSource>, CoreError> token_source(
      const CoreServices& services, quillpost_contracts::identity::LocalId account) const override;
  std::expected<TokenProviderContext, CoreError> provider_context(
      const CoreServices& services, quillpost_contracts::identity::LocalId account) const override;
  /// "Account worker stopped".
  std::string_view provider_context_stopped_text() const override;
  boost::asio::awaitable<std::expected<void, CoreError>> forget_sign_in(
      CoreServices services, quillpost_contracts::identity::LocalId account) const override;
  boost::asio::awaitable<std::expected<void, CoreError>> require_deletion_permission(
      Core core, quillpost_contracts::identity::LocalId account) const override;

 private:
  std::shared_ptr<const GoogleAccounts> sign_in_;
};

/// The Gmail account services the core was opened with; none when the program registered none for Gmail.
const GmailServices* gmail_services(const CoreServices& services);

/// Adds a Gmail account (no `id`) or signs the Gmail account `id` in again through the browser, records
/// it with its Google identity and starts its synchronisation; answers the stored account.
/// Errors: "Protocol" ("Profile selection is only available when adding an account", "Google sign-in is
/// already open. Complete it in your browser.", "Choose a Google account", "Invalid Google account
/// preferences", "Browser worker stopped", "Could not open Google sign-in in your browser", "Google signed
/// in to a different account. Choose the existing account's email address."), "Unsupported" (not
/// configured), "Conflict" (already added), and the errors of the sign-in and of the store.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>> google_sign_in(
    Core core, std::optional<quillpost_contracts::identity::LocalId> id, std::string display_name,
    std::string colour, quillpost_contracts::model::SyncWindow sync_window,
    std::optional<std::string> login_hint,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles);

/// Asks Google in the browser for the permission of permanent deletion for a Gmail account.
/// Errors: "Protocol" ("Choose a Google account", "Google sign-in is already open. Complete it in your
/// browser.", "Sign in to this Google account first.", the invalid-configuration text, "Browser worker
/// stopped"), "Unsupported" (not configured; the permission switch off), "Auth" (another registration),
/// "Timeout", and the errors of the store and of the sign-in.
boost::asio::awaitable<std::expected<void, CoreError>> authorize_deletion(
    Core core, quillpost_contracts::identity::LocalId id);

/// Nothing when the account's stored grant allows permanent deletion. Errors: "Auth" "Sign in required"
/// (no identity; another registration), "Unsupported" (not configured), "GoogleDeletionPermissionRequired",
/// and the errors of the store and the keychain.
boost::asio::awaitable<std::expected<void, CoreError>> require_deletion_permission(
    Core core, quillpost_contracts::identity::LocalId id);

/// The Gmail account services (`GmailServices`) with the program's Google sign-in; none gives them without
/// a client registration.
std::shared_ptr<const accounts::AccountServices> gmail_account_services(
    std::shared_ptr<const GoogleAccounts> sign_in = nullptr);

}  // namespace quillpost_core::google_accounts
