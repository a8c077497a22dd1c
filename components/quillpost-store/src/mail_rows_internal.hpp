#pragma once

// Row-reading and SQL helpers shared by the mail modules of the store.

#include <cstdint>
#include <ctime>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::mail_internal {

// The assignments that store a message's search terms, their JSON text bound as parameter `parameter`, as
// the sidecar's `index`: replaced in place, so that the sidecar's other members stay (those its reader does
// not know among them, such as a discarded draft's mark); a row without a sidecar gets the writer's form of
// an empty one first.
inline std::string sidecar_terms_assignment(int parameter) {
  const std::string bound = "?" + std::to_string(parameter);
  return "sidecar_json=json_set(coalesce(sidecar_json,'{\"received_at\":null,\"index\":null}'),'$.index',"
         "json(" +
         bound + "))";
}

inline StoreError conversion_error(std::string message) {
  return StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0, std::move(message)});
}

inline bool has_column(const Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (row.column_name(i) == name) return true;
  }
  return false;
}

/// A positive row id from the named column.
inline std::expected<std::int64_t, StoreError> positive_id(const Statement& row, std::string_view name) {
  auto value = row.get<std::int64_t>(name);
  if (!value) return value;
  if (*value < 1) return std::unexpected(conversion_error("ID must be a positive SQLite row ID"));
  return value;
}

/// Reads a JSON text column (text required) into T.
template <class T>
std::expected<T, StoreError> json_column(const Statement& row, std::string_view name) {
  auto text = QP_TRY(row.get<std::string>(name));
  auto parsed = quillpost_contracts::json::read_json<T>(text);
  if (!parsed) return std::unexpected(conversion_error(std::string(name) + ": " + parsed.error().message()));
  return std::move(*parsed);
}

inline quillpost_contracts::DateTime from_unix(std::int64_t seconds) {
  return quillpost_contracts::DateTime{seconds, 0};
}

inline std::int64_t now_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

/// The visibility condition of the lists, textually identical to the WHERE clause of the
/// partial index messages_visible_date (SQLite only honours the index hint when it is).
inline constexpr std::string_view visible_filter =
    "pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0";

/// The account's (?1) messages that have a server copy, by whether their body is cached: one row
/// (body_cached, count) per value. Grouped so that it reads the short account range of those
/// messages and not the message rows.
inline constexpr std::string_view cached_body_counts_sql =
    "SELECT body_cached,COUNT(*) FROM messages WHERE account_id=?1 AND remote_id IS NOT NULL "
    "GROUP BY body_cached";

/// Messages being moved to a trash folder by an unfinished, error-free job are hidden.
inline constexpr std::string_view not_moving_to_trash_filter =
    "(messages.in_flight_job_id IS NULL OR NOT EXISTS("
    "SELECT 1 FROM job_items item JOIN jobs job ON job.id=item.job_id "
    "JOIN folders target ON target.id=item.target_folder_id "
    "WHERE item.job_id=messages.in_flight_job_id AND item.local_id=messages.id "
    "AND job.kind='\"MoveMessages\"' AND target.role='trash' "
    "AND job.state IN ('queued','running','paused') AND job.error IS NULL "
    "AND item.state NOT IN ('failed','skipped','done')))";

/// Leaves out every message queued in its account's virtual Outbox.
inline constexpr std::string_view queued_message_filter =
    "id NOT IN(SELECT mf.message_id FROM message_folders mf "
    "CROSS JOIN messages queued CROSS JOIN folders f "
    "WHERE queued.id=mf.message_id AND f.id=mf.folder_id AND mf.folder_id IN(SELECT id FROM folders "
    "WHERE role='outbox' AND is_virtual=1) AND f.account_id=queued.account_id)";

inline constexpr std::string_view account_not_removed =
    "NOT EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||messages.account_id)";

/// The folder a message is shown in: the account's virtual Outbox when the message is queued
/// there, a Gmail account's Trash when linked to it, else its own folder.
inline constexpr std::string_view display_folder_expr =
    "COALESCE(\n"
    "    (SELECT f.id FROM message_folders mf JOIN folders f ON f.id=mf.folder_id\n"
    "     WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND f.role='outbox' "
    "AND f.is_virtual=1 LIMIT 1),\n"
    "    (SELECT f.id FROM message_folders mf JOIN folders f ON f.id=mf.folder_id\n"
    "     JOIN accounts a ON a.id=messages.account_id\n"
    "     WHERE mf.message_id=messages.id AND f.account_id=messages.account_id\n"
    "       AND a.kind='gmail' AND f.role='trash' AND f.is_virtual=0 LIMIT 1),\n"
    "    messages.folder_id) AS display_folder_id";

// Whether the store holds a folder through which display_folder_expr can name another folder than a
// message's own (a virtual Outbox, a Gmail account's Trash); the two change together.
inline constexpr std::string_view display_folder_needed =
    "SELECT EXISTS(SELECT 1 FROM folders WHERE role='outbox' AND is_virtual=1) "
    "OR EXISTS(SELECT 1 FROM accounts WHERE kind='gmail')";

// The columns of a message row that read_message_columns reads. The last two give the receive time
// kept in the sidecar: the sidecar also holds the message's search text, kilobytes of it, which SQLite
// loads whole for each mention of the column and json_extract would parse whole for every row of a
// page. Its writer puts the receive time first, so the first characters of the sidecar (`sidecar_head`)
// hold it, read there by read_received_json; a sidecar of any other shape gives it through
// json_extract (`precise_received_at`), which is NULL for one of the writer's shape.
inline constexpr std::string_view message_columns =
    "id,account_id,folder_id,remote_id,remote_rev,message_id,thread_id,size,received_at,sent_at,"
    "from_json,to_json,cc_json,subject,snippet,seen,flagged,answered,forwarded,draft,deleted,junk,"
    "keywords_json,importance,has_attachments,body_cached,substr(sidecar_json,1,96) AS sidecar_head,"
    "CASE WHEN substr(sidecar_json,1,16)='{\"received_at\":\"' THEN NULL "
    "ELSE json_extract(sidecar_json,'$.received_at') END AS precise_received_at";

/// A local operation that still has to reach the server (and blocks inbound overwrites):
/// pending or in flight, and not a send that waits for a later time.
inline constexpr std::string_view replayable_local_op_exists =
    "EXISTS(SELECT 1 FROM local_ops o WHERE o.account_id=?1 AND o.state IN ('pending','inflight') "
    "AND (o.kind<>'\"Send\"' OR o.state='inflight' "
    "OR json_type(o.payload_json,'$.not_before')<>'integer' "
    "OR json_type(o.payload_json,'$.not_before') IS NULL "
    "OR json_extract(o.payload_json,'$.not_before')<=unixepoch()))";

/// The replayable condition for operation `o`: pending or in flight, and not a send that waits
/// for a later time.
inline constexpr std::string_view local_op_replayable =
    "o.state IN ('pending','inflight') "
    "AND (o.kind<>'\"Send\"' OR o.state='inflight' "
    "OR json_type(o.payload_json,'$.not_before')<>'integer' "
    "OR json_type(o.payload_json,'$.not_before') IS NULL "
    "OR json_extract(o.payload_json,'$.not_before')<=unixepoch())";

/// The new sidecar text bound as `param`, with the discarded-draft mark of the row's current
/// sidecar carried over: the mark is not a member of the record, so a rewrite through the record
/// writer would otherwise bring a discarded draft back into lists and counts.
inline std::string sidecar_keeping_marks(std::string_view param) {
  std::string p(param);
  return "CASE WHEN json_type(sidecar_json,'$.discarded') IS NULL THEN " + p + " ELSE json_set(" + p +
         ",'$.discarded',json_extract(sidecar_json,'$.discarded')) END";
}

/// Runs `body` inside a read transaction ("BEGIN DEFERRED" ... "ROLLBACK").
template <class Body>
auto in_read_transaction(Database& db, Body&& body) -> decltype(body()) {
  QP_CHECK(raw_sql(db).execute_batch("BEGIN DEFERRED"));
  auto result = body();
  (void)raw_sql(db).execute_batch("ROLLBACK");
  return result;
}

}  // namespace quillpost_store::mail_internal

#include <map>

namespace quillpost_store::mail_internal {

/// Statements held for the length of a bulk write: the bulk writers run the same few statements
/// thousands of times in one transaction. Each comes off the connection's shelf when it is first asked
/// for and goes back, reset, when the cache ends, so that none holds a read open past its user; a
/// statement that another user on the connection holds (a routine called inside a caller's loop) is
/// compiled for this cache alone.
class StatementCache {
 public:
  explicit StatementCache(Database& db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  /// The connection the statements belong to, for the routines that keep statements of their own.
  Database& database() { return db_; }

  std::expected<Statement*, StoreError> get(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      it->second.reset();
      return &it->second;
    }
    auto stmt = QP_TRY(raw_sql(db_).prepare(sql));
    it = cache_.emplace(std::string(sql), std::move(stmt)).first;
    return &it->second;
  }

  /// Runs a statement; returns the changed-row count.
  template <class... Args>
  std::expected<int, StoreError> execute(std::string_view sql, const Args&... args) {
    auto stmt = QP_TRY(get(sql));
    QP_CHECK(stmt->bind_all(args...));
    auto changed = stmt->run();
    stmt->reset();
    return changed;
  }

  /// First column of the first row, or none.
  template <class T, class... Args>
  std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql, const Args&... args) {
    auto stmt = QP_TRY(get(sql));
    QP_CHECK(stmt->bind_all(args...));
    auto row = QP_TRY(stmt->step());
    std::optional<T> out;
    if (row) {
      auto value = QP_TRY(stmt->template get<T>(0));
      out = std::move(value);
    }
    stmt->reset();
    return out;
  }

  /// First column of the first row; no row is `Sql` with `NoRows`, as Database::query_value.
  template <class T, class... Args>
  std::expected<T, StoreError> query_value(std::string_view sql, const Args&... args) {
    auto value = QP_TRY(query_optional<T>(sql, args...));
    if (!value) return std::unexpected(Database::no_rows_error());
    return std::move(*value);
  }

  Database& db() { return db_; }

 private:
  Database& db_;
  std::map<std::string, Statement, std::less<>> cache_;
};

/// Full Unicode lower case of UTF-8 text (invalid input is returned unchanged).
std::string unicode_lower(std::string_view text);

}  // namespace quillpost_store::mail_internal
