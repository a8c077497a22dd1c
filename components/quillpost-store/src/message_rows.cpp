#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

#include "mail_rows_internal.hpp"
#include "message_columns_internal.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::message_rows {

bool cut_listed_text(std::string& text) {
  return quillpost_platform::unicode::cut_utf8(text, kMaxListedTextBytes);
}

std::expected<MessageRow, StoreError> MessageRow::from_row(const Statement& row) {
  MessageRow m;
  QP_CHECK(mail_internal::read_message_columns(row, m));
  auto remote_id = QP_TRY(row.get<std::optional<std::string>>("remote_id"));
  auto remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  if (remote_id) {
    m.remote =
        quillpost_contracts::identity::RemoteRef{m.account_id, std::move(*remote_id), std::move(remote_rev)};
  }
  return m;
}

}  // namespace quillpost_store::message_rows

namespace quillpost_store {

std::expected<message_rows::MessageRow, StoreError> get_message(const Store& store, std::int64_t message_id) {
  auto reader = QP_TRY(reader_connection(store));
  std::string sql = "SELECT ";
  sql.append(mail_internal::message_columns);
  sql.push_back(',');
  sql.append(mail_internal::display_folder_expr);
  sql.append(" FROM messages WHERE id=?1 AND ");
  sql.append(mail_internal::account_not_removed);
  auto row = query_message_by_id(reader.db(), sql, message_id);
  if (!row && is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
  return row;
}

}  // namespace quillpost_store
