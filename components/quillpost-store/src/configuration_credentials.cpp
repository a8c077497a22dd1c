/*
 * Connects shared accounts with their locally saved credentials and keeps the last message about
 * credential synchronization. A caller reads an account's shared identity, obtains the credential
 * elsewhere, and hands over its reference with store_synced_credential_ref, which also clears the
 * pending mark. The message is a settings value under credential_detail_key, where JSON null
 * stands for "no message".
 */
#include "quillpost_store/parts/configuration_credentials.hpp"
#include "quillpost_platform/result.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "quillpost_store/parts/configuration_snapshot.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store::configuration {

// Looks up one account, despite the plural name. The result is empty when the account has no uuid
// or when a removal record exists for it, so credentials are not exchanged for an account deleted
// on another device.
std::expected<std::optional<SharedIdentity>, StoreError> list_configuration_accounts(const Store& store,
                                                                                     std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto statement = QP_TRY(raw_sql(reader.db())
                              .prepare("SELECT c.uuid,a.settings_json,c.credential_sync_pending FROM "
                                       "configuration_accounts c JOIN accounts a ON a.id=c.account_id "
                                       "WHERE c.account_id=?1 AND NOT EXISTS(SELECT 1 FROM "
                                       "configuration_records r WHERE r.key='deleted/'||c.uuid)"));
  QP_CHECK(statement.bind_all(account));
  auto row = QP_TRY(statement.step());
  if (!row) return std::optional<SharedIdentity>{};
  SharedIdentity identity;
  identity.uuid = QP_TRY(statement.get<std::string>(0));
  identity.settings_json = QP_TRY(statement.get<std::string>(1));
  identity.credential_sync_pending = QP_TRY(statement.get<std::int64_t>(2));
  // The column is read as 64 bits and checked, so a stored value outside the 32-bit range becomes
  // an error.
  if (identity.credential_sync_pending < INT32_MIN || identity.credential_sync_pending > INT32_MAX)
    return std::unexpected(lookup_detail::out_of_range(2, identity.credential_sync_pending));
  return std::optional<SharedIdentity>{std::move(identity)};
}

std::expected<void, StoreError> store_synced_credential_ref(const Store& store, std::int64_t account,
                                                            std::string_view entry, std::int64_t generation) {
  return run_write_transaction(
      store, [account, entry, generation](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        // Checked inside the transaction: switching the exchange off after the caller's own check
        // still stops the hand-over.
        QP_CHECK(check_configuration_generation(db, generation));
        auto changed =
            QP_TRY(run_update(db, "UPDATE accounts SET credential_ref=?2 WHERE id=?1", account, entry));
        // Without an account row the pending mark stays set, because the function returns before
        // clearing it.
        if (changed != 1) return std::unexpected(StoreError::not_found());
        QP_CHECK(run_update(
            db, "UPDATE configuration_accounts SET credential_sync_pending=0 WHERE account_id=?1", account));
        return {};
      });
}

// Passing no text overwrites an older message with null; the settings row itself remains.
std::expected<void, StoreError> write_credential_detail(const Store& store, std::optional<std::string> text) {
  const nlohmann::json value = text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  std::string encoded;
  // nlohmann's dump throws on a string that is not valid UTF-8; the exception is turned into a
  // StoreError before the writer connection is taken.
  try {
    encoded = value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(StoreError::json("credential detail is not valid UTF-8"));
  }
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db()).execute(settings_sql::upsert_value, credential_detail_key, encoded));
  return {};
}

std::expected<std::optional<std::string>, StoreError> read_credential_detail(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  auto stored = QP_TRY(setting_value_json(reader.db(), credential_detail_key));
  // A missing row and a stored null both mean that there is no message; another non-string value
  // is an error.
  if (!stored) return std::optional<std::string>{};
  auto value = QP_TRY(parse_json(*stored));
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return std::unexpected(StoreError::json("credential detail must be a string"));
  return std::optional<std::string>{value.get<std::string>()};
}

}  // namespace quillpost_store::configuration
