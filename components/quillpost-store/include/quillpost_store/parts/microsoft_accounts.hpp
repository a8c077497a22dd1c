#pragma once
// The Microsoft identity that an account signed in with (table microsoft_accounts), and the addition or
// reconnection of a Microsoft Graph account with it.

#include <expected>
#include <optional>
#include <string>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::accounts {

/// The Microsoft user an account belongs to, and the client registration it signed in through.
struct MicrosoftIdentity {
  std::string user_id;
  std::string client_id;
  friend bool operator==(const MicrosoftIdentity&, const MicrosoftIdentity&) = default;
};

/// The account's identity, none when it has no Microsoft sign-in. Errors: `Sql`, the pool's.
std::expected<std::optional<MicrosoftIdentity>, StoreError> load_microsoft_identity(
    const Store& store, quillpost_contracts::identity::LocalId account);

/// Adds a Microsoft Graph account with its identity (no `existing`), or checks that `existing` still has
/// exactly this identity, in one transaction that also republishes the shared configuration records.
/// A reconnection never changes the stored identity. Errors: `Invalid` "Invalid Microsoft identity" (not
/// Microsoft Graph, user or client id empty or over 128 bytes), `Conflict` "Microsoft account identity
/// changed", `Conflict` "This Microsoft account is already added. Reconnect the saved account.",
/// `NotFound`, `Sql`, the writer's.
std::expected<quillpost_contracts::model::Account, StoreError> add_microsoft_account(
    const Store& store, const quillpost_contracts::support::AccountSettings& settings,
    const std::string& user_id, const std::string& client_id,
    const std::optional<std::string>& credential_ref,
    std::optional<quillpost_contracts::identity::LocalId> existing);

}  // namespace quillpost_store::accounts
