#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// Account profiles as the store keeps them: the rows of account_profiles with their members, and the
/// two settings rows "internal.account_profile.order" (the display order, a JSON array of id texts) and
/// "internal.account_profile.active" (an id text or null). Every operation answers the whole state after
/// it, read inside its own transaction; the writes announce a "profiles" change after their commit.
namespace quillpost_store::accounts {

/// The profiles in display order (listed ids first in list order, the others by ascending id; ids of
/// the list that name no profile are ignored), their members without accounts being removed, the active
/// profile when it still exists, and the two catalogues. Runs on the caller's connection and transaction.
/// Errors: `Json` (an order or active value of the wrong form), `Sql`.
std::expected<quillpost_contracts::model::AccountProfileState, StoreError> list_account_profiles_in(
    Database& db);

/// `list_account_profiles_in` inside one read transaction on a reader connection.
/// Errors: as `list_account_profiles_in`, the reader pool's.
std::expected<quillpost_contracts::model::AccountProfileState, StoreError> list_account_profiles(
    const Store& store);

/// `NotFound` when no profile has this id. Errors: `NotFound`, `Sql`.
std::expected<void, StoreError> ensure_profile_exists(Database& db, std::int64_t profile_id);

/// Creates (no `id`) or changes a profile: name, icon, colour and the complete member list, then
/// publishes its shared record. The checks that need no database come first.
/// Errors: `Invalid` "Choose a profile name of 1 to 128 characters", "Choose an icon and colour from the
/// profile catalog", "Choose up to 256 different accounts", "You can create up to 64 profiles";
/// `NotFound` (an account that does not exist or is being removed, or no profile with `id`); those of the
/// listing, the id allocator, the configuration records and the writer.
std::expected<quillpost_contracts::model::AccountProfileState, StoreError> save_account_profile(
    const Store& store, const quillpost_contracts::model::AccountProfileInput& input);

}  // namespace quillpost_store::accounts

namespace quillpost_store {

/// Makes a profile the active one, or none (the value is written even when it does not change).
/// Errors: `NotFound`, the listing's, the writer's.
std::expected<quillpost_contracts::model::AccountProfileState, StoreError> select_account_profile(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> profile);

/// Stores a new display order; `ids` must be every existing profile exactly once.
/// Errors: `Invalid` "Profiles changed. Refresh and try reordering again.", the listing's, the writer's.
std::expected<quillpost_contracts::model::AccountProfileState, StoreError> reorder_account_profiles(
    const Store& store, const std::vector<quillpost_contracts::identity::LocalId>& ids);

/// Deletes a profile (its members go with it), leaves its shared tombstone "profile_deleted/<uuid>" and
/// rewrites the active value from the state after the deletion; the order row is not touched.
/// Errors: `NotFound`, `Invalid` "Configuration revision limit reached", the listing's, the writer's.
std::expected<quillpost_contracts::model::AccountProfileState, StoreError> delete_account_profile(
    const Store& store, quillpost_contracts::identity::LocalId profile);

}  // namespace quillpost_store
