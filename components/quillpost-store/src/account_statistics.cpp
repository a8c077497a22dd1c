/*
 * Gathers message and folder totals for one account. An existence check comes first, so an unknown
 * id gives not_found rather than a set of zeros. The check and both aggregate queries run in one
 * read transaction and so describe the same state of the database.
 */
#include "quillpost_store/parts/account_statistics.hpp"

#include <cstdint>
#include <string>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace model = quillpost_contracts::model;

namespace {

// The counters are sums and counts of non-negative values; a negative one can only come from a
// damaged row (a negative size), and fails the read rather than turning into a huge unsigned figure.
std::expected<std::uint64_t, StoreError> count_column(const Statement& row, int column) {
  auto value = QP_TRY(row.get<std::int64_t>(column));
  if (value < 0) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::IntegerOutOfRange, 0, 0,
                                 "account statistics column " + std::to_string(column) + " is negative"}));
  }
  return static_cast<std::uint64_t>(value);
}

std::expected<model::AccountStatistics, StoreError> read_statistics(Database& db, std::int64_t account) {
  auto exists = QP_TRY(
      raw_sql(db).query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account));
  if (exists == 0) return std::unexpected(StoreError::not_found());

  model::AccountStatistics figures;
  // In SQLite a sum over no rows is null, hence the coalesce calls that give an empty account
  // zeros. Messages with pending_purge set or flagged discarded in their sidecar JSON are not
  // counted; a missing flag is taken as 0.
  auto messages = QP_TRY(raw_sql(db).prepare(
      "SELECT count(*),coalesce(sum(seen=0),0),coalesce(sum(body_cached),0),coalesce(sum(size),0),"
      "coalesce(sum(CASE WHEN body_cached=1 THEN size ELSE 0 END),0) FROM messages WHERE account_id=?1 AND "
      "pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0"));
  QP_CHECK(messages.bind_all(account));
  // An aggregate without GROUP BY returns one row even when nothing matches, so having no row is
  // an error.
  if (!QP_TRY(messages.step())) return std::unexpected(Database::no_rows_error());
  figures.messages = QP_TRY(count_column(messages, 0));
  figures.unread = QP_TRY(count_column(messages, 1));
  figures.cached_messages = QP_TRY(count_column(messages, 2));
  figures.known_message_bytes = QP_TRY(count_column(messages, 3));
  figures.cached_message_bytes = QP_TRY(count_column(messages, 4));

  // The third column is the oldest check time, given only when every counted folder has both a
  // sync token and a check time: times 100, 200 and 300 give 100, but one missing token gives
  // null. With no folders it is null as well.
  auto folders = QP_TRY(raw_sql(db).prepare(
      "SELECT count(*),coalesce(sum(sync_token IS NOT NULL),0),CASE WHEN count(*)=count(sync_token) AND "
      "count(*)=count(last_sync_at) THEN min(last_sync_at) ELSE NULL END FROM folders WHERE account_id=?1 "
      "AND "
      "is_virtual=0 AND pending_purge IS NULL"));
  QP_CHECK(folders.bind_all(account));
  if (!QP_TRY(folders.step())) return std::unexpected(Database::no_rows_error());
  figures.folders = QP_TRY(count_column(folders, 0));
  figures.checkpointed_folders = QP_TRY(count_column(folders, 1));
  figures.last_checked_at = QP_TRY(folders.get<std::optional<std::int64_t>>(2));
  return figures;
}

}  // namespace

std::expected<model::AccountStatistics, StoreError> account_statistics(
    const Store& store, quillpost_contracts::identity::LocalId account) {
  return run_read_transaction(store, [&](Database& db) { return read_statistics(db, account.value()); });
}

}  // namespace quillpost_store
