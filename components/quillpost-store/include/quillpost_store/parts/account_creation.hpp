#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// The three moments at which the store writes a server account's row: its creation, its
/// first (and every later) successful connection, and each change of its status.
namespace quillpost_store {

/// Adds a server account in one write transaction: a new never-reused id, the row (last in
/// order, 'offline', no capabilities), its shared configuration record and the account order
/// record; after the commit the account notice, then the account as the listing shows it.
/// Errors: `Invalid` "Local account already exists" (nothing written), the errors of the id
/// allocation, the insertion and the configuration records (rolled back), `NotFound` when the
/// committed account is not listed (it stays created), `Sql`, the writer's.
std::expected<quillpost_contracts::model::Account, StoreError> add_account(
    const Store& store, const quillpost_contracts::support::AccountSettings& settings,
    const std::optional<std::string>& credential_ref);

/// Records a successful connection: the capability set, status 'connected' without detail,
/// and the reported identities in the given order. A signature the user kept on an identity
/// survives when the server still reports exactly the same address (case-sensitive); a stored
/// NULL signature does not hide the server's. Errors: `NotFound` (missing account or Local
/// Folders; rolled back, identities untouched), `Json`, `Sql`, the writer's.
std::expected<void, StoreError> record_account_connected(
    const Store& store, quillpost_contracts::identity::LocalId account,
    const quillpost_contracts::provider::CapabilitySet& capabilities,
    const std::vector<quillpost_contracts::model::Identity>& identities);

/// Stores a status ('connected', 'offline', 'auth_required', or 'error' with its text) in one
/// statement; an unchanged status and detail write nothing and send no notice.
/// Errors: `NotFound` (no such account), `Sql`, the writer's.
std::expected<void, StoreError> set_account_status(const Store& store,
                                                   quillpost_contracts::identity::LocalId account,
                                                   const quillpost_contracts::model::AccountStatus& status);

}  // namespace quillpost_store
