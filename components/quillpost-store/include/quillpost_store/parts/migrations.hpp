#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// The schema version this program writes and reads.
inline constexpr int latest_schema_version = 35;

/// The script that creates a new database at version 1 (without its version row).
std::string_view schema_v1_script();

/// What the probe of a database found.
enum class SchemaProbe : std::uint8_t {
  New,            ///< no table at all
  MissingTable,   ///< other tables, but no schema_version table
  MissingVersion  ///< the table exists but holds no row
};

/// Reads the stored version: a number, or what the probe found instead. Errors: `Sql`.
std::expected<std::variant<int, SchemaProbe>, StoreError> probe_schema_version(Database& db);

/// Creates a new database: in one "BEGIN IMMEDIATE" transaction the version-1 script and
/// "INSERT INTO schema_version VALUES (1)". Errors: `Sql`.
std::expected<void, StoreError> create_schema_v1(Database& db);

/// Runs migration step `step` (2 to 33) in its own transaction, ending with the version set
/// to `step`. Errors: `Sql`, `Json`, `Invalid` ("Account migration broke references",
/// "Incomplete shared folder migration"), and those of the configuration publishing.
std::expected<void, StoreError> run_migration_step(Database& db, int step);

/// Rebuild `accounts` with the kind 'caldav' (step 9) or 'graph' (step 24), foreign keys
/// switched off around the step's own transaction and on again afterwards.
std::expected<void, StoreError> migrate_accounts_table_v9(Database& db);
std::expected<void, StoreError> migrate_accounts_table_v24(Database& db);
/// Rebuild `accounts` without a fixed set of kinds (step 31): its kinds are those of `account_kinds`,
/// filled from the program's registry of kinds, and a new or changed row of any other kind is refused
/// ("Unknown account kind"). Foreign keys as for the steps above.
std::expected<void, StoreError> migrate_accounts_table_v31(Database& db);
/// Rebuild `accounts` with the fixed set of the eight kinds again (step 34), dropping `account_kinds` and
/// step 31's triggers. Foreign keys as for the steps above.
std::expected<void, StoreError> migrate_accounts_table_v34(Database& db);

/// Makes `account_kinds` the store texts of the program's registry of kinds, within the caller's
/// transaction (step 31). Errors: `Sql`.
std::expected<void, StoreError> fill_account_kinds(Database& db);

/// Runs every step above `from` up to and including `to`, in ascending order.
std::expected<void, StoreError> migrate_schema(Database& db, int from, int to);

}  // namespace quillpost_store
