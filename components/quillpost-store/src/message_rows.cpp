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
#define QP_TRY_ASSIGN(target, expr)                            \
  do {                                                         \
    auto qp_value_ = (expr);                                   \
    if (!qp_value_) return std::unexpected(qp_value_.error()); \
    target = std::move(*qp_value_);                            \
  } while (0)
  MessageRow m;
  std::int64_t value = 0;
  QP_TRY_ASSIGN(value, positive_id(row, "id"));
  m.id = LocalId::from_row(value);
  QP_TRY_ASSIGN(value, positive_id(row, "account_id"));
  m.account_id = LocalId::from_row(value);
  QP_TRY_ASSIGN(value, read_display_folder_id(row));
  m.folder_id = LocalId::from_row(value);
  QP_TRY_ASSIGN(value, positive_id(row, "thread_id"));
  m.thread_id = LocalId::from_row(value);
  std::optional<std::string> remote_id;
  QP_TRY_ASSIGN(remote_id, row.get<std::optional<std::string>>("remote_id"));
  std::optional<std::string> remote_rev;
  QP_TRY_ASSIGN(remote_rev, row.get<std::optional<std::string>>("remote_rev"));
  if (remote_id) {
    m.remote =
        quillpost_contracts::identity::RemoteRef{m.account_id, std::move(*remote_id), std::move(remote_rev)};
  }
  QP_TRY_ASSIGN(m.message_id, row.get<std::optional<std::string>>("message_id"));
  QP_TRY_ASSIGN(value, row.get<std::int64_t>("size"));
  if (value < 0) return std::unexpected(conversion_error("size is negative"));
  m.size = static_cast<std::uint64_t>(value);
  QP_TRY_ASSIGN(m.received_at, read_received_json(row));
  std::optional<std::int64_t> sent;
  QP_TRY_ASSIGN(sent, row.get<std::optional<std::int64_t>>("sent_at"));
  if (sent) m.sent_at = mail_internal::from_unix(*sent);
  QP_TRY_ASSIGN(m.from, json_column<std::vector<model::Address>>(row, "from_json"));
  QP_TRY_ASSIGN(m.to, json_column<std::vector<model::Address>>(row, "to_json"));
  QP_TRY_ASSIGN(m.cc, json_column<std::vector<model::Address>>(row, "cc_json"));
  QP_TRY_ASSIGN(m.subject, row.get<std::string>("subject"));
  QP_TRY_ASSIGN(m.snippet, row.get<std::string>("snippet"));
  QP_TRY_ASSIGN(m.flags.seen, row.get<bool>("seen"));
  QP_TRY_ASSIGN(m.flags.flagged, row.get<bool>("flagged"));
  QP_TRY_ASSIGN(m.flags.answered, row.get<bool>("answered"));
  QP_TRY_ASSIGN(m.flags.forwarded, row.get<bool>("forwarded"));
  QP_TRY_ASSIGN(m.flags.draft, row.get<bool>("draft"));
  QP_TRY_ASSIGN(m.flags.deleted, row.get<bool>("deleted"));
  QP_TRY_ASSIGN(m.flags.junk, row.get<bool>("junk"));
  QP_TRY_ASSIGN(m.keywords, json_column<std::set<std::string>>(row, "keywords_json"));
  QP_TRY_ASSIGN(value, row.get<std::int64_t>("importance"));
  m.importance = model::importance_from_store(value);
  QP_TRY_ASSIGN(m.has_attachments, row.get<bool>("has_attachments"));
  QP_TRY_ASSIGN(m.body_cached, row.get<bool>("body_cached"));
#undef QP_TRY_ASSIGN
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
