#include "quillpost_store/parts/mail_action_reads.hpp"
#include "quillpost_platform/result.hpp"

#include <string>

#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

std::expected<std::vector<std::int64_t>, StoreError> folder_message_ids(Database& reader,
                                                                        std::int64_t folder_id,
                                                                        bool unread_only) {
  auto folder = lookup_row<bool, std::optional<std::string>>(
      reader, "SELECT is_virtual,role FROM folders WHERE id=?1", folder_id);
  if (!folder) {
    if (is_no_rows(folder.error())) return std::unexpected(StoreError::not_found());
    return std::unexpected(folder.error());
  }
  const auto& [is_virtual, role] = *folder;
  if (is_virtual || role == "outbox") return std::unexpected(StoreError::forbidden());
  // Messages already on their way out (queued for deletion, discarded drafts, an account being removed)
  // are left out: acting on them again is refused, and one of them would fail the whole folder's action.
  std::string sql =
      "SELECT m.id FROM messages m WHERE m.pending_purge IS NULL AND "
      "coalesce(json_extract(m.sidecar_json,'$.discarded'),0)=0 AND "
      "(m.folder_id=?1 OR EXISTS(SELECT 1 FROM message_folders mf WHERE mf.message_id=m.id AND "
      "mf.folder_id=?1)) AND "
      "NOT EXISTS(SELECT 1 FROM settings s WHERE s.key='internal.account_removal.'||m.account_id)";
  if (unread_only) sql += " AND m.seen=0";
  sql += " ORDER BY m.id LIMIT ?2";
  auto ids = QP_TRY(raw_sql(reader).query_column<std::int64_t>(
      sql, folder_id, static_cast<std::int64_t>(kFolderActionLimit) + 1));
  if (ids.size() > kFolderActionLimit) {
    return std::unexpected(
        StoreError::invalid("Folder action exceeds 10000 messages; select smaller batches"));
  }
  return ids;
}

std::expected<quillpost_contracts::support::AccountSettings, StoreError> load_account_settings(
    const Store& store, std::int64_t account_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto row = lookup_row<std::string, std::string>(
      reader.db(),
      "SELECT kind,settings_json FROM accounts WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
      "key='internal.account_removal.'||accounts.id)",
      account_id);
  if (!row) {
    if (is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
    return std::unexpected(row.error());
  }
  auto settings = QP_TRY(accounts::read_account_settings_json(std::get<1>(*row)));
  // The row's kind column is what every listing reads; the settings follow it. Local Folders keeps no
  // settings form ('{}'), which alone would read as an IMAP account.
  settings.kind = quillpost_contracts::model::stored_account_kind(std::get<0>(*row));
  return settings;
}

}  // namespace quillpost_store
