/*
 * Reads messages for display, either one by id or a page of a folder or search with the total
 * number of matches. Both queries run on a reader connection and are put together from shared SQL
 * fragments. A single message comes back as a MessageRow, while a page holds full records built by
 * message_from_row. The page's count and its rows use the same filter text with the same first two
 * parameters, so they select by the same rule.
 */
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

#include "mail_rows_internal.hpp"
#include "message_columns_internal.hpp"
#include "quillpost_store/parts/message_list.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

#include <limits>

namespace quillpost_store::message_rows {

bool cut_listed_text(std::string& text) {
  return quillpost_platform::unicode::cut_utf8(text, kMaxListedTextBytes);
}

// Fills the shared columns and the remote reference as message_from_row does, but needs no blob
// hash, bcc, reply-to, attachment or OS index columns in the query. The shared columns come first
// because account_id is copied from them.
std::expected<MessageRow, StoreError> MessageRow::from_row(const Statement& row) {
  MessageRow m;
  QP_CHECK(mail_internal::read_message_columns(row, m));
  const auto remote_id = QP_TRY(row.get<std::optional<std::string>>("remote_id"));
  m.remote.account_id = m.account_id;
  m.remote.remote_id = quillpost_contracts::model::stored_remote_id(remote_id);
  m.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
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
  // Only the absence of a row becomes not-found, which includes a message the account filter
  // leaves out; other database errors pass through unchanged.
  if (!row && is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
  return row;
}

namespace {

// Listed under its own folder unless queued in its account's virtual Outbox, and under every folder
// it is a member of.
constexpr std::string_view kInFolder =
    "(messages.folder_id=?1 AND NOT EXISTS(SELECT 1 FROM message_folders mf JOIN folders f ON "
    "f.id=mf.folder_id WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND "
    "f.role='outbox' AND f.is_virtual=1)) OR EXISTS(SELECT 1 FROM message_folders mf WHERE "
    "mf.message_id=messages.id AND mf.folder_id=?1)";

// A NULL ?1 lists every folder and a NULL ?2 turns the search off, so one text serves all four
// combinations.
std::string folder_page_filter() {
  std::string filter = "pending_purge IS NULL AND ";
  filter.append(mail_internal::not_moving_to_trash_filter);
  filter.append(" AND (?1 IS NULL OR ");
  // A message with folder_id 5 whose one membership row is for its account's virtual Outbox 9 is
  // listed for ?1=9 by the second half and not for ?1=5.
  filter.append(kInFolder);
  filter.append(
      ") AND (?2 IS NULL OR id IN(SELECT message_id FROM messages_fts_map JOIN messages_fts ON "
      "messages_fts.rowid=fts_rowid WHERE messages_fts MATCH ?2))");
  return filter;
}

}  // namespace

std::expected<FolderMessagePage, StoreError> page_folder_messages(const Store& store,
                                                                  std::optional<std::int64_t> folder,
                                                                  const std::optional<std::string>& search,
                                                                  std::uint32_t offset, std::uint32_t limit) {
  if (limit < 1 || limit > 500)
    return std::unexpected(StoreError::invalid("Page size must be between 1 and 500"));
  auto reader = QP_TRY(reader_connection(store));
  const std::string filter = folder_page_filter();
  const auto match = message_rows::search_match_expression(search);
  FolderMessagePage page;
  auto total = QP_TRY(lookup_value<std::int64_t>(reader.db(), "SELECT count(*) FROM messages WHERE " + filter,
                                                 folder, match));
  // A plain cast would wrap, turning 4294967296 matches into a total of 0.
  if (total > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::IntegerOutOfRange, 0, 0, "integer out of range"}));
  page.total = static_cast<std::uint32_t>(total);
  // Gives read_received_json the exact time under the name it looks for, so it need not parse the
  // sidecar_json that the star also selects.
  std::string sql = "SELECT *,json_extract(sidecar_json,'$.received_at') AS precise_received_at,";
  sql.append(mail_internal::display_folder_expr);
  sql.append(" FROM messages WHERE ");
  sql.append(filter);
  // The id settles ties between messages received in the same second. Without it their order could
  // differ between two queries, and a message could show up on two pages or on none.
  sql.append(" ORDER BY received_at DESC,id DESC LIMIT ?3 OFFSET ?4");
  auto stmt = QP_TRY(raw_sql(reader.db()).prepare(sql));
  QP_CHECK(stmt.bind_all(folder, match, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)));
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    // One row that can't be converted fails the whole page. An offset past the last match gives no
    // messages but still the full total.
    page.messages.push_back(QP_TRY(message_from_row(stmt)));
  }
  return page;
}

}  // namespace quillpost_store
