#include "quillpost_store/parts/reminder_states.hpp"

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::reminder_states {

namespace {

using quillpost_contracts::DateTime;

constexpr std::size_t kMaxKeysPerWrite = 100;

std::string owner_key(std::string_view key) { return "internal.reminder_owner." + std::string(key); }

}  // namespace

std::string reminder_time_text(DateTime at) {
  std::string text = quillpost_contracts::json::format_date_time(at);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + "+00:00";
}

std::optional<DateTime> parse_reminder_time(std::string_view text) {
  auto parsed = quillpost_contracts::json::parse_date_time(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::expected<std::optional<ReminderState>, StoreError> load_reminder_state(const Store& store,
                                                                            std::string_view key) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db()).prepare("SELECT snoozed_until,dismissed FROM reminder_states WHERE key=?1"));
  QP_CHECK(stmt.bind_all(key));
  if (!QP_TRY(stmt.step())) return std::optional<ReminderState>{};
  ReminderState state;
  state.snoozed_until = QP_TRY(stmt.get<std::optional<std::string>>(0));
  state.dismissed = QP_TRY(stmt.get<bool>(1));
  return std::optional<ReminderState>{std::move(state)};
}

std::expected<void, StoreError> put_reminder_states(const Store& store, const std::vector<std::string>& keys,
                                                    std::optional<DateTime> snoozed_until, bool dismissed,
                                                    DateTime now) {
  if (keys.empty() || keys.size() > kMaxKeysPerWrite)
    return std::unexpected(StoreError::invalid("Invalid reminder group size"));
  std::optional<std::string> until;
  if (snoozed_until) until = reminder_time_text(*snoozed_until);
  const std::string updated = reminder_time_text(now);
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        for (const std::string& key : keys) {
          QP_CHECK(raw_sql(db).execute(
              "INSERT INTO reminder_states(key,snoozed_until,dismissed,updated_at) VALUES(?1,?2,?3,?4) "
              "ON CONFLICT(key) DO UPDATE SET "
              "snoozed_until=excluded.snoozed_until,dismissed=excluded.dismissed,"
              "updated_at=excluded.updated_at",
              key, until, static_cast<std::int64_t>(dismissed ? 1 : 0), updated));
        }
        changes.push_back({ChangeScope::Settings,
                           ChangeKind::Changed,
                           quillpost_contracts::identity::LocalId::from_row(1),
                           std::nullopt,
                           {}});
        return {};
      });
}

std::expected<void, StoreError> record_reminder_owner(const Store& store, std::string_view key,
                                                      std::int64_t account_id) {
  const std::string setting = owner_key(key);
  {
    auto reader = QP_TRY(reader_connection(store));
    if (QP_TRY(setting_value_json(reader.db(), setting))) return {};
  }
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db())
               .execute("INSERT OR IGNORE INTO settings(key,value_json) SELECT ?1,?2 WHERE EXISTS(SELECT 1 "
                        "FROM accounts WHERE "
                        "id=?3)",
                        setting, std::to_string(account_id), account_id));
  return {};
}

std::expected<bool, StoreError> claim_reminder_notification(const Store& store, std::string_view key,
                                                            std::string_view generation,
                                                            std::string_view action_key, DateTime now) {
  const std::string setting = owner_key(key);
  return run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<bool, StoreError> {
    auto owner = QP_TRY(setting_value_json(db, setting));
    if (!owner) return false;
    std::int64_t account = 0;
    try {
      account = std::stoll(*owner);
    } catch (const std::exception&) {
      return false;
    }
    const bool usable = QP_TRY(raw_sql(db).query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1) AND NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||?1)",
        account));
    if (!usable) return false;
    auto state = QP_TRY(
        raw_sql(db).query_optional<std::int64_t>("SELECT dismissed FROM reminder_states WHERE key=?1", key));
    if (state && *state != 0) return false;
    auto until = QP_TRY(raw_sql(db).query_optional<std::optional<std::string>>(
        "SELECT snoozed_until FROM reminder_states WHERE key=?1", key));
    const std::string stored = until && *until ? **until : std::string();
    if (stored != generation) return false;
    auto receipt = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
        "SELECT 1 FROM reminder_notification_receipts WHERE key=?1 AND generation=?2 AND action_key=?3", key,
        generation, action_key));
    if (receipt) return false;
    QP_CHECK(raw_sql(db).execute(
        "INSERT INTO reminder_notification_receipts(key,account_id,generation,action_key,claimed_at) "
        "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(key) DO UPDATE SET account_id=excluded.account_id,"
        "generation=excluded.generation,action_key=excluded.action_key,claimed_at=excluded.claimed_at",
        key, account, generation, action_key, reminder_time_text(now)));
    return true;
  });
}

}  // namespace quillpost_store::reminder_states
