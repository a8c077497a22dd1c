#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// Configuration records: the shared configuration of this device (accounts, their order,
/// profiles, preferences) as small JSON values stamped with a revision and the writing device.
/// Every function runs on the caller's connection, inside the caller's write transaction.
namespace quillpost_store::configuration {

/// Highest revision a record may carry (the largest integer a JSON number holds exactly).
inline constexpr std::int64_t max_revision = 9007199254740991;

/// Whether `text` is a portable id: a canonical lower-case version-4 UUID.
bool is_portable_id(std::string_view text);

/// A new portable id from SQLite's random bytes. Errors: `Sql`.
std::expected<std::string, StoreError> new_portable_id(Database& db);

/// Stores one record verbatim (the import's form). `value_json` must be canonical text.
/// Errors: `Sql`.
std::expected<void, StoreError> upsert_configuration_record(Database& db, std::string_view key,
                                                            std::int64_t counter, std::string_view device,
                                                            std::string_view value_json);

/// Writes one record of this device when its value changed (a changed value takes the next
/// revision of configuration_meta). Errors: `Sql`, `Json`, `Invalid` "Configuration revision
/// limit reached".
std::expected<void, StoreError> put_configuration_record(Database& db, std::string_view key,
                                                         std::string_view value_json);

/// Publishes the account's record "account/<uuid>", creating its portable id when it has
/// none; the Local Folders account has no record. Errors: `Sql`, `Json`, `Invalid`.
std::expected<void, StoreError> publish_account_record(Database& db, std::int64_t account_id);

/// Records for the user's other computers that a shared account was deleted: the record
/// "deleted/<uuid>"; an account never shared needs none. Errors: `Sql`, `Json`, `Invalid`.
std::expected<void, StoreError> publish_account_deleted(Database& db, std::int64_t account_id);

/// Publishes the "order" record of the shared accounts. Errors: `Sql`, `Json`, `Invalid`.
std::expected<void, StoreError> publish_account_order(Database& db);

/// The portable id of a profile, created when it has none. Errors: `Sql`.
std::expected<std::string, StoreError> profile_configuration_uuid(Database& db, std::int64_t profile_id);

/// The portable id of a profile as stored, without creating one. Errors: `Sql` (`NoRows` when the profile
/// has no configuration row; a conversion error when its id is not text).
std::expected<std::string, StoreError> stored_profile_configuration_uuid(Database& db,
                                                                         std::int64_t profile_id);

/// Publishes the profile's record "profile/<uuid>". Errors: `Sql`, `Json`, `Invalid`
/// ("Invalid shared profile" among others).
std::expected<void, StoreError> publish_profile_record(Database& db, std::int64_t profile_id);

/// Creates this device's configuration row and publishes the existing accounts, their order
/// and the stored shared preferences. Run once, by the schema step that creates the tables.
std::expected<void, StoreError> init_configuration_meta(Database& db);

/// Publishes the record of every existing account profile, in id order. Run once, by the
/// schema step that creates configuration_profiles.
std::expected<void, StoreError> publish_existing_profiles(Database& db);

/// Checks a shared profile record's value (JSON text) and returns it in canonical text.
/// Errors: `Json` (shape), `Invalid` "Invalid shared profile" (rules).
std::expected<std::string, StoreError> check_portable_profile(std::string_view value_json);

/// Switches the shared-configuration exchange off and forgets its folder (a new generation, state
/// 'off'), so that it cannot come back on by itself; an exchange that is off already is left as it is.
/// Runs in its own write transaction. Errors: `Sql`, the writer's.
std::expected<void, StoreError> switch_exchange_off(const Store& store);

/// Switches the stored exchange off, in its own write transaction: only a row that says the exchange
/// is on changes (off, no detail, the folder kept, the next generation). Answers whether it changed.
/// Errors: `Sql`, the writer's.
std::expected<bool, StoreError> disable_enabled_exchange(const Store& store);

}  // namespace quillpost_store::configuration
