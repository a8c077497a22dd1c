#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// Changes to stored accounts that the account commands make: keychain references, the account
/// order, identity signatures, settings, and the account profiles chosen at setup. Each runs in one
/// storage task (one write transaction, notices after the commit) unless it says otherwise.
namespace quillpost_store::accounts {

/// Accounts whose shared record carries a removal ("deleted/" + its portable id), in ascending order, on a
/// reader connection. An account that this device itself is removing (its removal mark exists) is left
/// out: its tombstone is its own, not another device's. Errors: `Sql`, the reader pool's.
std::expected<std::vector<std::int64_t>, StoreError> accounts_deleted_by_configuration(const Store& store);

/// Sets the keychain entry name of an account that exists, is not Local Folders and is not being
/// removed, and marks its credentials pending for the configuration exchange. Sends no change notice.
/// Errors: `NotFound`, `Sql`, the writer's.
std::expected<void, StoreError> set_credential_ref(const Store& store, std::int64_t account,
                                                   const std::string& credential_ref);

/// Moves an account to a zero-based place of the account list (Local Folders always last).
/// Errors: `NotFound`, `Invalid` "Account position is out of range", `Sql`, the writer's.
std::expected<void, StoreError> reorder_account(const Store& store, std::int64_t account,
                                                std::uint32_t place);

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

/// The settings an account change sets; members left empty keep their stored value. The caller has
/// checked them already (the display name arrives trimmed).
struct AccountSettingsChange {
  std::optional<std::string> display_name;
  std::optional<std::string> colour;
  std::optional<quillpost_contracts::model::SyncWindow> sync_window;
};

/// Writes an account's row and settings JSON, clears the calendars' colour overrides when the colour
/// really changes (ASCII case does not count) and the folders' sync tokens when the offline period does,
/// and republishes the account's shared record, in one write transaction. Errors: `NotFound` (no such
/// account, or it is being removed), `Invalid` "Local Folders settings are managed by Quillpost", `Json`
/// (stored settings that do not read), `Sql`, the writer's.
std::expected<void, StoreError> change_account_settings(const Store& store, std::int64_t account,
                                                        const AccountSettingsChange& change);

/// The member accounts of the active account profile, or none when no profile is active (or the stored
/// choice names no profile). Errors: `Sql`, the reader pool's.
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> active_profile_members(
    const Store& store);

}  // namespace quillpost_store::accounts
