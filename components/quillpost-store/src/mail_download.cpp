#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_platform/result.hpp"

#include <limits>
#include <string>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::mail_download {

namespace {

std::string policy_key(std::int64_t account_id) {
  return "internal.mail_download.v1." + std::to_string(account_id);
}

}  // namespace

std::string serialize(const MailDownloadPolicy& policy) {
  return quillpost_contracts::json::to_json_text(policy);
}

std::expected<void, StoreError> set_download_policy(const Store& store, std::int64_t account_id,
                                                    const MailDownloadPolicy& policy) {
  if (policy.window.days() == std::optional<std::uint16_t>(0))
    return std::unexpected(StoreError::invalid("Choose a positive download period"));
  QP_CHECK(load_download_policy(store, account_id));
  const std::string text = serialize(policy);
  auto written =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto exists = QP_TRY(
            raw_sql(db).query_value<bool>("SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account_id));
        if (!exists) return std::unexpected(StoreError::not_found());
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
            "value_json=excluded.value_json",
            policy_key(account_id), text));
        return {};
      });
  if (!written) return written;
  notify_settings_changed(store);
  return {};
}

std::expected<void, StoreError> reset_mail_sync_tokens(const Store& store, std::int64_t account_id) {
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
    auto marked = QP_TRY(raw_sql(db).execute(
        "INSERT OR IGNORE INTO settings(key,value_json) SELECT ?1,'true' FROM accounts WHERE id=?2",
        "internal.all_headers.v1." + std::to_string(account_id), account_id));
    if (marked == 0) return {};  // done before, or no such account
    QP_CHECK(raw_sql(db).execute("UPDATE folders SET sync_token=NULL WHERE account_id=?1", account_id));
    return {};
  });
}

std::expected<void, StoreError> defer_body_download(const Store& store, std::int64_t message_id,
                                                    std::uint64_t required_bytes) {
  auto status = QP_TRY(content_cache::cache_status(store));
  if (!status) return {};
  if (required_bytes == 0) required_bytes = 1;
  if (required_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(StoreError::invalid("Body size exceeds supported range"));
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(
      raw_sql(writer.db())
          .execute(
              "INSERT INTO mobile_deferred_bodies(message_id,required_bytes) SELECT id,?2 FROM messages "
              "WHERE id=?1 "
              "AND "
              "body_cached=0 ON CONFLICT(message_id) DO UPDATE SET required_bytes=excluded.required_bytes",
              message_id, static_cast<std::int64_t>(required_bytes)));
  return {};
}

std::expected<AccountMailPolicy, StoreError> account_mail_policy(Database& db, std::int64_t account_id) {
  auto stmt = QP_TRY(
      raw_sql(db).prepare("SELECT mail_days,generation FROM mobile_account_policy WHERE account_id=?1"));
  QP_CHECK(stmt.bind_all(account_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return AccountMailPolicy{};
  auto days = QP_TRY(stmt.get<std::int64_t>(0));
  auto generation = QP_TRY(stmt.get<std::int64_t>(1));
  return AccountMailPolicy{static_cast<std::uint16_t>(days), generation};
}

std::expected<void, StoreError> ensure_mail_policy_unchanged(Database& db, std::int64_t account_id,
                                                             const AccountMailPolicy& captured) {
  auto current = QP_TRY(account_mail_policy(db, account_id));
  auto budget = QP_TRY(raw_sql(db).query_optional<std::optional<std::int64_t>>(
      "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1"));
  if (!budget || current != captured) {
    return std::unexpected(StoreError::conflict("Device mail period changed during synchronization"));
  }
  return {};
}

}  // namespace quillpost_store::mail_download
