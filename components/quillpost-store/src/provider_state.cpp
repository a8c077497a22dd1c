/*
 * Reads and writes JSON texts kept per account and key, reading through a reader connection and
 * writing through the writer connection.
 */
#include "quillpost_store/parts/provider_state.hpp"

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::provider_state {

using quillpost_contracts::identity::LocalId;

// A missing row is a normal result and gives an empty optional; only database failures are errors.
std::expected<std::optional<std::string>, StoreError> load(const Store& store, LocalId account,
                                                           std::string_view key) {
  auto connection = QP_TRY(reader_connection(store));
  auto stmt =
      QP_TRY(raw_sql(connection.db())
                 .prepare("SELECT value_json FROM google_provider_state WHERE account_id=?1 AND key=?2"));
  QP_CHECK(stmt.bind_all(account.value(), std::string(key)));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>{QP_TRY(stmt.get<std::string>(0))};
}

std::expected<bool, StoreError> save(const Store& store, LocalId account, std::string_view key,
                                     std::string_view json, bool only_if_absent) {
  // The limits count bytes and are checked before the writer connection is taken, so an oversized
  // value neither waits for it nor holds it.
  if (key.size() > kLongestKey || json.size() > kLongestValue)
    return std::unexpected(StoreError::invalid("Google state exceeds storage limits"));
  auto writer = QP_TRY(writer_connection(store));
  const std::string_view sql =
      only_if_absent ? "INSERT INTO google_provider_state(account_id,key,value_json) VALUES(?1,?2,?3) "
                       "ON CONFLICT(account_id,key) DO NOTHING"
                     : "INSERT INTO google_provider_state(account_id,key,value_json) VALUES(?1,?2,?3) "
                       "ON CONFLICT(account_id,key) DO UPDATE SET value_json=excluded.value_json";
  const int changed =
      QP_TRY(raw_sql(writer.db()).execute(sql, account.value(), std::string(key), std::string(json)));
  // With only_if_absent, an existing row makes the insert do nothing, so 0 rows change and the
  // result is false: the older value was kept. Without it, insert and update both change one row
  // and give true.
  return changed == 1;
}

}  // namespace quillpost_store::provider_state
