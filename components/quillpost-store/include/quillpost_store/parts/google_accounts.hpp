#pragma once
// The Google identity that an account signed in with (table google_accounts), and the addition or
// renewal of a Gmail account with it.

#include <expected>
#include <optional>
#include <string>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// The Google account that vouched for an account, and the OAuth client it signed in through.
struct GoogleIdentity {
  std::string subject;
  std::string email;
  std::string client_id;
  friend bool operator==(const GoogleIdentity&, const GoogleIdentity&) = default;
};

/// The identity of an account, none when it never completed a Google sign-in. Errors: `Sql`, the pool's.
std::expected<std::optional<GoogleIdentity>, StoreError> load_google_identity(
    const Store& store, quillpost_contracts::identity::LocalId account);

/// Deletes the identity row; no row is not an error. Errors: `Sql`, the writer's.
std::expected<void, StoreError> remove_google_identity(const Store& store,
                                                       quillpost_contracts::identity::LocalId account);

/// Adds a Gmail account (no `existing`) or renews one, with its Google identity, in one transaction:
/// a renewal needs the account to be Gmail with the settings' address (letter case ignored), an
/// addition needs no Gmail account to have that address; then the identity row is written, the shared
/// configuration records republished and a new account joined to the selected profiles.
/// Errors: `Invalid` "Profile selection is only available when adding an account", `Invalid` "Invalid
/// Google account identity" (not Gmail, subject not 1 to 256 bytes, client identifier over 1024 bytes),
/// `Conflict` "Google account was changed or removed", `Conflict` "This Google account is already added.
/// Sign in to the existing account.", the profile selection's refusals, `NotFound`, `Sql`, the writer's.
std::expected<quillpost_contracts::model::Account, StoreError> add_google_account(
    const Store& store, const quillpost_contracts::support::AccountSettings& settings,
    const std::string& subject, const std::string& client_id,
    std::optional<quillpost_contracts::identity::LocalId> existing,
    const std::optional<quillpost_contracts::model::AccountProfileSelection>& profiles);

/// Whether a Gmail account with this address exists (letter case ignored). Errors: `Sql`, the pool's.
std::expected<bool, StoreError> gmail_account_exists(const Store& store, const std::string& email);

}  // namespace quillpost_store
