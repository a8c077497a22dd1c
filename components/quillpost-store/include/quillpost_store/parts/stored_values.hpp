#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"

/// Small readers of stored values shared by the row code.
namespace quillpost_store {

/// The first and last Unix second that a date-time can hold (years -262143 to 262142).
inline constexpr std::int64_t min_date_time_seconds = -8334601228800;
inline constexpr std::int64_t max_date_time_seconds = 8210266876799;

/// The UTC date-time of a count of Unix seconds. Errors: `Sql` `IntegerOutOfRange` naming
/// column 0 and the value, when the date lies outside the date-time range.
std::expected<quillpost_contracts::DateTime, StoreError> utc_from_unix_seconds(std::int64_t seconds);

/// The `os_index_state` column of the current row: none for NULL, else "none", "indexed" or
/// "stale". Errors: `Sql` `InvalidQuery` for any other text; `Sql` for a missing column or a
/// value that is not text.
std::expected<std::optional<quillpost_contracts::model::OsIndexState>, StoreError> read_os_index_state(
    const Statement& row);

/// Consumes a cache reservation inside the caller's write transaction: deletes its staging
/// row ("DELETE FROM cache_staging WHERE id=?1"). The row comes back when the caller rolls
/// back, so the holder marks its reservation consumed only once the caller has committed.
/// Errors: `Conflict` "Cache reservation already consumed" (`already_consumed`; nothing runs),
/// `Conflict` "Cache reservation unavailable" (no staging row), `Sql`.
std::expected<void, StoreError> consume_cache_reservation(Database& db, std::string_view reservation_id,
                                                          bool already_consumed);

}  // namespace quillpost_store
