#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_platform/result.hpp"

#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::message_rows {

namespace model = quillpost_contracts::model;
using mail_internal::conversion_error;
using mail_internal::json_column;
using mail_internal::positive_id;
using quillpost_contracts::identity::LocalId;

std::expected<MessageRow, StoreError> MessageRow::from_row(const Statement& row) {
  MessageRow m;
  m.id = LocalId::from_row(QP_TRY(positive_id(row, "id")));
  m.account_id = LocalId::from_row(QP_TRY(positive_id(row, "account_id")));
  m.folder_id = LocalId::from_row(QP_TRY(read_display_folder_id(row)));
  m.thread_id = LocalId::from_row(QP_TRY(positive_id(row, "thread_id")));
  auto remote_id = QP_TRY(row.get<std::optional<std::string>>("remote_id"));
  auto remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  if (remote_id) {
    m.remote =
        quillpost_contracts::identity::RemoteRef{m.account_id, std::move(*remote_id), std::move(remote_rev)};
  }
  m.message_id = QP_TRY(row.get<std::optional<std::string>>("message_id"));
  const auto size = QP_TRY(row.get<std::int64_t>("size"));
  if (size < 0) return std::unexpected(conversion_error("size is negative"));
  m.size = static_cast<std::uint64_t>(size);
  m.received_at = QP_TRY(read_received_json(row));
  const auto sent = QP_TRY(row.get<std::optional<std::int64_t>>("sent_at"));
  if (sent) m.sent_at = mail_internal::from_unix(*sent);
  m.from = QP_TRY(json_column<std::vector<model::Address>>(row, "from_json"));
  m.to = QP_TRY(json_column<std::vector<model::Address>>(row, "to_json"));
  m.cc = QP_TRY(json_column<std::vector<model::Address>>(row, "cc_json"));
  m.subject = QP_TRY(row.get<std::string>("subject"));
  m.snippet = QP_TRY(row.get<std::string>("snippet"));
  m.flags.seen = QP_TRY(row.get<bool>("seen"));
  m.flags.flagged = QP_TRY(row.get<bool>("flagged"));
  m.flags.answered = QP_TRY(row.get<bool>("answered"));
  m.flags.forwarded = QP_TRY(row.get<bool>("forwarded"));
  m.flags.draft = QP_TRY(row.get<bool>("draft"));
  m.flags.deleted = QP_TRY(row.get<bool>("deleted"));
  m.flags.junk = QP_TRY(row.get<bool>("junk"));
  m.keywords = QP_TRY(json_column<std::set<std::string>>(row, "keywords_json"));
  m.importance = model::importance_from_store(QP_TRY(row.get<std::int64_t>("importance")));
  m.has_attachments = QP_TRY(row.get<bool>("has_attachments"));
  m.body_cached = QP_TRY(row.get<bool>("body_cached"));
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
