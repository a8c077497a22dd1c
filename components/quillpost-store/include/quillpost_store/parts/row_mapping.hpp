#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"

/// Strict readers of whole rows: columns are found by name (the statement may carry others),
/// and a stored value that does not fit the record fails the read instead of being replaced.
/// Every failure is `Sql`: `ColumnConversion` for a missing column, a wrong storage class, a
/// NULL in a required column or a stored word or JSON text that does not read;
/// `IntegerOutOfRange` for a non-positive id, a count outside 0..4294967295 or a time outside
/// the date-time range.
namespace quillpost_store {

/// A positive id column. Errors: as above.
std::expected<quillpost_contracts::identity::LocalId, StoreError> read_id_column(const Statement& row,
                                                                                 std::string_view column);
/// A positive id column that may be NULL.
std::expected<std::optional<quillpost_contracts::identity::LocalId>, StoreError> read_optional_id_column(
    const Statement& row, std::string_view column);
/// An integer column within 0..4294967295.
std::expected<std::uint32_t, StoreError> read_u32_column(const Statement& row, std::string_view column);

/// "sync_window_days" of an `accounts` row: NULL gives none, an integer within 0..65535 that number.
std::expected<std::optional<std::uint16_t>, StoreError> read_sync_window_days_column(const Statement& row);
/// "photo_blob_hash" of a `contacts` row: NULL gives none, a BLOB its bytes; any other storage class fails.
std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> read_photo_blob_hash_column(
    const Statement& row);
/// The bytes of a stored hash column as the hash: exactly 32 bytes; any other length is `Sql`
/// `InvalidQuery`.
std::expected<quillpost_contracts::identity::Fingerprint, StoreError> hash_from_column_bytes(
    std::vector<std::uint8_t> bytes);

/// A `folders` row. The remote reference names the row's account, its `remote_id` and
/// `remote_rev`; a folder the server does not know (NULL `remote_id`: the local Outbox, a
/// folder not yet created on its server) gets an empty `remote_id`, never an invented one, so
/// it cannot be mistaken for a server identifier (those are 1 to 4096 bytes long).
std::expected<quillpost_contracts::model::Folder, StoreError> folder_from_row(const Statement& row);

/// A `calendars` row (its own colour, not the user's override; a NULL `remote_id` fails).
std::expected<quillpost_contracts::model::Calendar, StoreError> calendar_from_row(const Statement& row);

/// A `jobs` row: `kind` is the JSON text of the kind (quotes included), `state` the bare word,
/// `source_json`/`target_json` transfer scopes, `options_json` any JSON value, the two times
/// Unix seconds.
std::expected<quillpost_contracts::model::Job, StoreError> job_from_row(const Statement& row);

}  // namespace quillpost_store
