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

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_store/lock_file.hpp"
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

/// Accounts whose shared record carries a removal ("deleted/" + its portable id), in ascending order, on a
/// reader connection. An account that this device itself is removing (its removal mark exists) is left
/// out: its tombstone is its own, not another device's.
std::expected<std::vector<std::int64_t>, StoreError> accounts_deleted_by_configuration(const Store& store);

/// Sets the keychain entry name of an account that exists, is not Local Folders and is not being
/// removed, and marks its credentials pending for the configuration exchange. Errors: `NotFound`.
std::expected<void, StoreError> set_credential_ref(const Store& store, std::int64_t account,
                                                   const std::string& credential_ref);

/// Removes a just-created account row again (undo of a failed add). Errors: `Conflict` "Local Folders
/// cannot be removed", `Sql`, the writer's. An account without a row succeeds.
std::expected<void, StoreError> purge_new_account(const Store& store, std::int64_t account);

/// One page of the jobs, newest first (ids descending), at most 500. Errors: `Sql`, the reader pool's.
std::expected<std::vector<quillpost_contracts::model::Job>, StoreError> list_jobs(const Store& store,
                                                                                  std::int64_t offset,
                                                                                  std::int64_t page_size);

/// The account's outbound lock file "outbound-{id}.lock" in the data directory, taken without waiting;
/// sending and transfers of the account hold the same lock. Errors: `Busy` while another holder has it,
/// `Io`.
std::expected<quillpost_store::LockFile, StoreError> lock_outbound(const Store& store, std::int64_t account);

/// Stores the text signature of one identity of a server account and clears its HTML signature, then
/// answers the account as listed. Errors: `Invalid` "Enter a signature of up to 16 KiB" (more than 16384
/// bytes, or a control character other than tab and line feed), `NotFound` (no such identity, Local
/// Folders, or the account is not listed), `Sql`, the writer's.
std::expected<quillpost_contracts::model::Account, StoreError> set_identity_signature(
    const Store& store, std::int64_t account, const std::string& email, const std::string& text);

/// Checks a profile choice before any account exists, on a reader connection: the named profiles are
/// distinct, at most 64 ("Choose different profiles") and exist (`NotFound`); a new profile has a name of 1
/// to 128 characters, a catalogue icon and colour, and a valid request id. Errors: `Invalid` with those
/// texts, `NotFound`, `Sql`.
std::expected<void, StoreError> check_profile_selection(
    const Store& store, const quillpost_contracts::model::AccountProfileSelection& selection);

/// Takes the next account id in its own committed write transaction; it is never handed out again, also
/// when no account is inserted with it. Errors: `Invalid` "Account IDs exhausted", `Sql`, the writer's.
std::expected<std::int64_t, StoreError> reserve_account_id(const Store& store);

/// Inserts a server account with a reserved id and its keychain reference, publishes its shared records
/// and applies the profile selection, in one write transaction; answers the account as listed.
/// Errors: those of the row insertion and the selection ("Profile creation request changed. Try adding the
/// account again.", "You can create up to 64 profiles", "Choose up to 256 different accounts", the checks
/// of `check_profile_selection`), `Sql`, the writer's; nothing is written on failure.
std::expected<quillpost_contracts::model::Account, StoreError> insert_account_with_profiles(
    const Store& store, std::int64_t id, const quillpost_contracts::support::AccountSettings& settings,
    const std::optional<std::string>& credential_ref,
    const quillpost_contracts::model::AccountProfileSelection& selection);

/// Sets the keychain reference of an existing server account that is not being removed, applies the
/// profile selection and marks the credentials pending for the configuration exchange, in one write
/// transaction. Errors: `NotFound`, those of the selection, `Sql`, the writer's.
std::expected<void, StoreError> replace_credential_ref(
    const Store& store, std::int64_t account, const std::string& credential_ref,
    const quillpost_contracts::model::AccountProfileSelection& selection);

/// Moves an account to a zero-based place of the account list (Local Folders always last).
/// Errors: `NotFound`, `Invalid` "Account position is out of range".
std::expected<void, StoreError> reorder_account(const Store& store, std::int64_t account,
                                                std::uint32_t place);

}  // namespace quillpost_core::store_steps
