#include "quillpost_store/parts/mail_action_reads.hpp"
#include "quillpost_platform/result.hpp"

#include <string>

#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

std::expected<std::vector<std::int64_t>, StoreError> folder_message_ids(const Store& store,
                                                                        std::int64_t folder_id,
                                                                        bool unread_only) {
  auto folder = QP_TRY(get_folder(store, folder_id));
  if (folder.is_virtual || folder.role == quillpost_contracts::model::FolderRole::Outbox)
    return std::unexpected(StoreError::forbidden());
  auto reader = QP_TRY(reader_connection(store));
  // Messages already waiting for their server deletion (queued, or discarded drafts) are left out:
  // acting on them again is refused until the server answers, so one of them would make the whole
  // folder's action fail for as long as the account is offline.
  std::string sql =
      "SELECT m.id FROM messages m WHERE m.pending_purge IS NULL AND "
      "coalesce(json_extract(m.sidecar_json,'$.discarded'),0)=0 AND "
      "(m.folder_id=?1 OR m.id IN (SELECT message_id FROM message_folders WHERE folder_id=?1)) AND "
      "(?2=0 OR m.seen=0) ORDER BY m.id LIMIT 10001";
  auto ids = QP_TRY(raw_sql(reader.db()).query_column<std::int64_t>(sql, folder_id, unread_only ? 1 : 0));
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
