/*
 * Checks values that pass between SQLite and the store: Unix seconds, the os_index_state text and
 * cache reservations. The reservation function has two forms; the one taking a Database builds a
 * StatementCache and hands over to the mail_internal one, which does the work.
 */
#include "quillpost_store/parts/stored_values.hpp"
#include "message_statements_internal.hpp"
#include "quillpost_platform/result.hpp"
#include "raw_sql_internal.hpp"

#include <string>

namespace quillpost_store {

using quillpost_contracts::DateTime;
using quillpost_contracts::model::OsIndexState;

std::expected<DateTime, StoreError> utc_from_unix_seconds(std::int64_t seconds) {
  // Both bounds are themselves accepted.
  if (seconds < min_date_time_seconds || seconds > max_date_time_seconds) {
    return std::unexpected(StoreError::sql(
        SqlError{SqlCondition::IntegerOutOfRange, 0, 0,
                 "column 0 value " + std::to_string(seconds) + " is out of the date-time range"}));
  }
  return DateTime{seconds, 0};
}

std::expected<std::optional<OsIndexState>, StoreError> read_os_index_state(const Statement& row) {
  auto text = QP_TRY(row.get<std::optional<std::string>>("os_index_state"));
  // NULL is a success holding an empty optional, distinct from the text "none", which gives
  // OsIndexState::None. Text outside the three known words is an error.
  if (!text) return std::optional<OsIndexState>{};
  if (*text == "none") return std::optional<OsIndexState>{OsIndexState::None};
  if (*text == "indexed") return std::optional<OsIndexState>{OsIndexState::Indexed};
  if (*text == "stale") return std::optional<OsIndexState>{OsIndexState::Stale};
  return std::unexpected(
      StoreError::sql(SqlError{SqlCondition::InvalidQuery, 0, 0, "unknown os_index_state " + *text}));
}

std::expected<void, StoreError> consume_cache_reservation(Database& db, std::string_view reservation_id,
                                                          bool already_consumed) {
  mail_internal::StatementCache sc(db);
  return mail_internal::consume_cache_reservation(sc, reservation_id, already_consumed);
}

std::expected<void, StoreError> mail_internal::consume_cache_reservation(StatementCache& sc,
                                                                         std::string_view reservation_id,
                                                                         bool already_consumed) {
  // Checked before the SQL, so a repeated call leaves the table untouched.
  if (already_consumed) return std::unexpected(StoreError::conflict("Cache reservation already consumed"));
  auto deleted = QP_TRY(sc.execute("DELETE FROM cache_staging WHERE id=?1", reservation_id));
  // The row count decides who gets the reservation: the first delete reports 1, a later one for
  // the same id reports 0 and ends in a conflict.
  if (deleted != 1) return std::unexpected(StoreError::conflict("Cache reservation unavailable"));
  return {};
}

}  // namespace quillpost_store
