#pragma once
// Store steps of the core that the store component does not offer (yet). Each runs inside one storage
// task and follows the store's own patterns (writer gate, one transaction, notices after the commit).
// FIXME(#core-store-steps): move each into quillpost-store once the store exposes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core::store_steps {

using quillpost_store::Store;
using quillpost_store::StoreError;

/// The store part of the opening: open and migrate, prepare the desktop content budget on a standard
/// desktop instance, and switch the shared-configuration exchange off (clearing its folder) when
/// background workers do not run.
std::expected<Store, StoreError> open_for_core(const std::filesystem::path& data_dir, bool mobile,
                                               bool standard_instance, bool background_workers);

/// Allocates one local-operation identifier and answers the lowest identifier of a queued send (pending
/// or in flight), or the allocated identifier plus one when there is none.
std::expected<std::int64_t, StoreError> send_replay_floor(const Store& store);

/// The stored settings of an account that is not being removed. No row: `Sql` NoRows.
std::expected<quillpost_contracts::support::AccountSettings, StoreError> load_account_settings(const Store& store,
                                                                                               std::int64_t account);

/// Accounts whose shared record another device replaced by a removal.
std::expected<std::vector<std::int64_t>, StoreError> accounts_deleted_by_configuration(const Store& store);

/// Marks an account for removal in one write transaction (already marked: success, nothing written).
/// Errors: `NotFound`, `Conflict` "Local Folders cannot be removed", `Conflict` "Finish or cancel this
/// account's transfers before removing it", `Sql`, the writer's.
std::expected<void, StoreError> begin_account_removal(const Store& store, std::int64_t account);

/// Sets the keychain entry name of an account that exists, is not Local Folders and is not being
/// removed, and marks its credentials pending for the configuration exchange. Errors: `NotFound`.
std::expected<void, StoreError> set_credential_ref(const Store& store, std::int64_t account,
                                                   const std::string& credential_ref);

/// Removes a just-created account row again (undo of a failed add). Errors: `Conflict` "Local Folders
/// cannot be removed", `Sql`, the writer's. An account without a row succeeds.
std::expected<void, StoreError> purge_new_account(const Store& store, std::int64_t account);

/// Applies a flag change to 1..256 messages in one write transaction, records it per server account as a
/// local operation "SetFlags" for replay, recounts the folders and answers the affected accounts in
/// ascending order. Errors: `Invalid` "Select between 1 and 256 messages", `NotFound`, `Conflict`
/// "Message is being transferred; cancel its job or wait for completion", `Invalid` "Message has no
/// server mapping" / "Use the draft send or discard operation", `Sql`, the writer's.
std::expected<std::vector<std::int64_t>, StoreError> apply_flag_changes(
    const Store& store, const std::vector<std::int64_t>& messages, const quillpost_contracts::support::FlagsPatch& patch);

/// Moves an account to a zero-based place of the account list (Local Folders always last).
/// Errors: `NotFound`, `Invalid` "Account position is out of range".
std::expected<void, StoreError> reorder_account(const Store& store, std::int64_t account, std::uint32_t place);

}  // namespace quillpost_core::store_steps
