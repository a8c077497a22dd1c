/*
 * Reads and writes settings rows by key, holding each value as JSON text. Functions that take a
 * Database run on the caller's connection and so join any transaction open there, while those that
 * take a Store check out their own connection for the length of the call.
 */
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_store/parts/preferences.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

std::expected<std::optional<std::string>, StoreError> setting_value_json(Database& db, std::string_view key) {
  return raw_sql(db).query_optional<std::string>(settings_sql::read_value, key);
}

std::expected<bool, StoreError> setting_exists(Database& db, std::string_view key) {
  return raw_sql(db).query_value<bool>(settings_sql::key_exists, key);
}

// Arguments are bound value first, then key, the reverse of this function's parameter order;
// swapping them would still compile, since both are string views.
std::expected<int, StoreError> replace_setting(Database& db, std::string_view key,
                                               std::string_view value_json) {
  return raw_sql(db).execute(settings_sql::replace_value, value_json, key);
}

// The row count is dropped, so a key that matches no row still counts as success.
std::expected<void, StoreError> delete_setting(const Store& store, std::string_view key) {
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db()).execute(settings_sql::delete_key, key));
  return {};
}

// The first id wins: a record already holding id 7 is left alone when called with 9, and the
// result is false. True means the completed copy was written.
std::expected<bool, StoreError> record_event_creation_id(Database& db, std::string_view key,
                                                         const std::optional<Creation>& record,
                                                         quillpost_contracts::identity::LocalId id) {
  if (!record || record->id) return false;
  Creation completed = *record;
  completed.id = id;
  QP_CHECK(replace_setting(db, key, write_stored_json(completed)));
  return true;
}

std::expected<quillpost_contracts::model::JsonValue, StoreError> load_ui_preferences(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  return preferences::load_preferences(reader.db());
}

}  // namespace quillpost_store
