/*
 * Tells which of a batch of server message ids an account holds locally, either as full rows fit
 * for display or as bare ids. Both lookups run on a reader connection, and an empty batch returns
 * before one is taken.
 */
#include "quillpost_store/parts/server_matches.hpp"
#include "quillpost_platform/result.hpp"

#include "mail_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::message_rows {

// Rows come back in no promised order, not that of `remote_ids`, and an id without a matching row
// is simply absent. The filters drop hidden messages, those moving to the trash and those of a
// removed account.
std::expected<std::vector<MessageRow>, StoreError> rows_for_server_matches(
    const Store& store, std::int64_t account_id, const std::vector<std::string>& remote_ids) {
  std::vector<MessageRow> rows;
  if (remote_ids.empty()) return rows;
  std::string sql = "SELECT ";
  sql.append(mail_internal::message_columns);
  sql.push_back(',');
  sql.append(mail_internal::display_folder_expr);
  // The server ids arrive as one JSON array parameter: nothing of them becomes SQL text.
  sql.append(" FROM messages WHERE account_id=?1 AND remote_id IN(SELECT value FROM json_each(?2)) AND ");
  sql.append(mail_internal::visible_filter);
  sql.append(" AND ");
  sql.append(mail_internal::not_moving_to_trash_filter);
  sql.append(" AND ");
  sql.append(mail_internal::account_not_removed);
  // Declared before the statement, so that it is destroyed after it.
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db()).prepare(sql));
  QP_CHECK(stmt.bind_all(account_id, quillpost_contracts::json::to_json_text(remote_ids)));
  while (true) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto mapped = QP_TRY(MessageRow::from_row(stmt));
    rows.push_back(std::move(mapped));
  }
  return rows;
}

// Applies none of the display filters, so a hidden message still counts as held. `DISTINCT`
// returns an id once even if several rows carry it.
std::expected<std::vector<std::string>, StoreError> held_server_ids(
    const Store& store, std::int64_t account_id, const std::vector<std::string>& remote_ids) {
  std::vector<std::string> held;
  if (remote_ids.empty()) return held;
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db())
                         .prepare("SELECT DISTINCT remote_id FROM messages WHERE account_id=?1 AND remote_id "
                                  "IN(SELECT value FROM "
                                  "json_each(?2))"));
  QP_CHECK(stmt.bind_all(account_id, quillpost_contracts::json::to_json_text(remote_ids)));
  while (true) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto id = QP_TRY(stmt.get<std::string>(0));
    held.push_back(std::move(id));
  }
  return held;
}

}  // namespace quillpost_store::message_rows
