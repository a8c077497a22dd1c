/*
 * Returns the task lists of all accounts that are not being removed, after adding a default "My
 * tasks" list for local accounts.
 */
#include "quillpost_store/parts/task_rows.hpp"

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::task_rows {

std::expected<std::vector<quillpost_contracts::model::TaskList>, StoreError> list_task_lists(
    const Store& store) {
  // A writer connection is needed even though this is a listing, because the first statement may
  // insert rows.
  auto writer = QP_TRY(writer_connection(store));
  // Runs on each call. OR IGNORE skips a row that a uniqueness rule rejects instead of failing the
  // whole listing.
  QP_CHECK(raw_sql(writer.db())
               .execute("INSERT OR IGNORE INTO task_lists(account_id,remote_id,name,can_write) SELECT "
                        "id,'local-tasks','My tasks',1 FROM accounts WHERE kind='local'"));
  // The mere presence of the settings key hides an account's lists, whatever its value: for
  // account 5 the key is 'internal.account_removal.5'.
  auto stmt =
      QP_TRY(raw_sql(writer.db())
                 .prepare("SELECT id,account_id,remote_id,remote_rev,name,colour,can_write,sync_token "
                          "FROM task_lists WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
                          "key='internal.account_removal.'||task_lists.account_id) ORDER BY "
                          "account_id,id"));
  std::vector<quillpost_contracts::model::TaskList> lists;
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    quillpost_contracts::model::TaskList list;
    list.id = QP_TRY(read_id_column(stmt, "id"));
    list.account_id = QP_TRY(read_id_column(stmt, "account_id"));
    // The remote reference carries the account too, so it is filled from the same column.
    list.remote.account_id = list.account_id;
    list.remote.remote_id = QP_TRY(stmt.get<std::string>("remote_id"));
    list.remote.remote_rev = QP_TRY(stmt.get<std::optional<std::string>>("remote_rev"));
    list.name = QP_TRY(stmt.get<std::string>("name"));
    list.colour = QP_TRY(stmt.get<std::string>("colour"));
    list.can_write = QP_TRY(stmt.get<bool>("can_write"));
    list.sync_token = QP_TRY(stmt.get<std::optional<std::string>>("sync_token"));
    lists.push_back(std::move(list));
  }
  return lists;
}

}  // namespace quillpost_store::task_rows
