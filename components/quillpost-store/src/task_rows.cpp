#include "quillpost_store/parts/task_rows.hpp"

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::task_rows {

std::expected<std::vector<quillpost_contracts::model::TaskList>, StoreError> list_task_lists(
    const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt =
      QP_TRY(raw_sql(reader.db())
                 .prepare("SELECT task_lists.* FROM task_lists JOIN accounts ON "
                          "accounts.id=task_lists.account_id WHERE NOT EXISTS("
                          "SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id) "
                          "ORDER BY task_lists.account_id,task_lists.id"));
  std::vector<quillpost_contracts::model::TaskList> lists;
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    quillpost_contracts::model::TaskList list;
    list.id = QP_TRY(read_id_column(stmt, "id"));
    list.account_id = QP_TRY(read_id_column(stmt, "account_id"));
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
