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
inline constexpr int latest_schema_version = 27;

/// The last of the versions above `latest_schema_version` that earlier builds of this program wrote
/// (28 to 35); a store at one of them is brought back to `latest_schema_version` when it opens.
inline constexpr int last_later_build_version = 35;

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

/// Runs migration step `step` (2 to 27) in its own transaction, ending with the version set
/// to `step`. Errors: `Sql`, `Json`, `Invalid` ("Account migration broke references",
/// "Incomplete shared folder migration"), and those of the configuration publishing.
std::expected<void, StoreError> run_migration_step(Database& db, int step);

/// Rebuild `accounts` with the kind 'caldav' (step 9) or 'graph' (step 24), foreign keys
/// switched off around the step's own transaction and on again afterwards.
std::expected<void, StoreError> migrate_accounts_table_v9(Database& db);
std::expected<void, StoreError> migrate_accounts_table_v24(Database& db);
/// Runs every step above `from` up to and including `to`, in ascending order.
std::expected<void, StoreError> migrate_schema(Database& db, int from, int to);

/// Brings a store that an earlier build left at `version` (28 to `last_later_build_version`) to the schema
/// of `latest_schema_version`, keeping its data, in one transaction with foreign keys switched off around
/// it: the accounts table with its fixed kinds again (in place of the table of kinds), a message's search
/// terms back in its sidecar (the column that held them dropped), the state words of appointments and
/// tasks as JSON texts; then the version is set to `latest_schema_version`. The message list's indexes
/// those versions made stay (see `add_list_indexes`). Errors: `Sql`, `Invalid` ("Account migration broke
/// references").
std::expected<void, StoreError> bring_later_build_back(Database& db, int version);

/// Creates those of the message list's order indexes that the database lacks, in one transaction (none
/// when all are there), and measures the new ones when the database keeps the planner's statistics.
/// Errors: `Sql`.
std::expected<void, StoreError> add_list_indexes(Database& db);

}  // namespace quillpost_store
