/*
 * Stores per reminder key whether it is snoozed or dismissed, which account owns it, and a receipt
 * for its latest claimed notification. These live in the tables reminder_states, settings and
 * reminder_notification_receipts, and the claim joins them in a single statement. Order matters:
 * an owner has to be recorded before a claim can succeed, since the claim finds the account
 * through the owner setting. Snooze times are stored as text in one fixed form, because the claim
 * compares them with the caller's generation as text.
 */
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

// Bounds the rows one write transaction touches; a group of exactly 100 keys is still accepted.
constexpr std::size_t kMaxKeysPerWrite = 100;

// Recording and claiming both build the settings key here, so the two cannot drift apart.
std::string owner_key(std::string_view key) { return "internal.reminder_owner." + std::string(key); }

// Gives a row if the owner account exists and is not being removed, the reminder is not dismissed,
// and its snooze time equals generation ?2. The LEFT JOIN with COALESCE lets a reminder without a
// state row take part. On an existing receipt the last WHERE skips the update when generation and
// action are both unchanged, so a repeated claim changes 0 rows while a new generation or another
// action changes 1.
constexpr std::string_view kClaimStatement =
    "INSERT INTO reminder_notification_receipts(key,account_id,generation,action_key,claimed_at)\n"
    "             SELECT ?1,a.id,?2,?5,?3 FROM settings o JOIN accounts a ON a.id=CAST(o.value_json AS "
    "INTEGER)\n"
    "             LEFT JOIN reminder_states r ON r.key=?1\n"
    "             WHERE o.key=?4 AND COALESCE(r.dismissed,0)=0 AND COALESCE(r.snoozed_until,'')=?2\n"
    "             AND NOT EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||a.id)\n"
    "             ON CONFLICT(key) DO UPDATE SET "
    "generation=excluded.generation,action_key=excluded.action_key,"
    "claimed_at=excluded.claimed_at\n"
    "             WHERE reminder_notification_receipts.generation<>excluded.generation OR "
    "reminder_notification_receipts.action_key<>excluded.action_key";

}  // namespace

// Swaps a trailing Z for an explicit offset: a text ending in 08:00:00Z ends in 08:00:00+00:00
// instead. The offset is appended without looking at the value, so this relies on the formatter
// giving UTC.
std::string reminder_time_text(DateTime at) {
  std::string text = quillpost_contracts::json::format_date_time(at);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + "+00:00";
}

namespace {

// The RFC 3339 form of a date-time (section 5.6), digit for digit: "YYYY-MM-DD", "T" (or "t"),
// "HH:MM:SS", an optional "." with one digit or more, then "Z" (or "z") or "+HH:MM"/"-HH:MM" and nothing
// after it. The shared reader is more lenient (blanks, "UTC", offsets without a colon); it checks the
// ranges of the fields once the form is known to be this one.
bool has_rfc3339_form(std::string_view text) {
  // Both helpers below move this shared position past what they accept, so the checks form one
  // scan from left to right.
  std::size_t at = 0;
  auto digits = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++at) {
      if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    }
    return true;
  };
  auto literal = [&](std::string_view any) {
    if (at >= text.size() || any.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  if (!digits(4) || !literal("-") || !digits(2) || !literal("-") || !digits(2) || !literal("Tt") ||
      !digits(2) || !literal(":") || !digits(2) || !literal(":") || !digits(2))
    return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits(1)) return false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  // A literal that does not match leaves the position alone, so the offset can still be tried from
  // the same character.
  if (literal("Zz")) return at == text.size();
  return literal("+-") && digits(2) && literal(":") && digits(2) && at == text.size();
}

}  // namespace

std::optional<DateTime> parse_reminder_time(std::string_view text) {
  if (!has_rfc3339_form(text)) return std::nullopt;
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
  // A key without a row is a normal case: an empty optional, not an error.
  if (!QP_TRY(stmt.step())) return std::optional<ReminderState>{};
  ReminderState state;
  if (auto text = QP_TRY(stmt.get<std::optional<std::string>>(0))) {
    state.snoozed_until = parse_reminder_time(*text);
    // An unreadable time fails the load instead of passing for a reminder without a snooze.
    if (!state.snoozed_until) return std::unexpected(StoreError::invalid("Invalid stored reminder time"));
  }
  state.dismissed = QP_TRY(stmt.get<bool>(1));
  return std::optional<ReminderState>{std::move(state)};
}

std::expected<void, StoreError> put_reminder_states(const Store& store, const std::vector<std::string>& keys,
                                                    std::optional<DateTime> snoozed_until, bool dismissed,
                                                    DateTime now) {
  if (keys.empty() || keys.size() > kMaxKeysPerWrite)
    return std::unexpected(StoreError::invalid("Invalid reminder group size"));
  // Stays null without a snooze, and the upsert then clears a snooze stored earlier.
  std::optional<std::string> until;
  if (snoozed_until) until = reminder_time_text(*snoozed_until);
  const std::string updated = reminder_time_text(now);
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        for (const std::string& key : keys) {
          QP_CHECK(raw_sql(db).execute(
              "INSERT INTO reminder_states(key,snoozed_until,dismissed,updated_at) VALUES (?1,?2,?3,?4)\n"
              "             ON CONFLICT(key) DO UPDATE SET snoozed_until=excluded.snoozed_until,"
              "dismissed=excluded.dismissed,updated_at=excluded.updated_at",
              key, until, static_cast<std::int64_t>(dismissed ? 1 : 0), updated));
        }
        // One notice covers the whole group, however many keys were written.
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
    // Looks with a reader first, so a key whose owner is known does not take the writer. The first
    // owner stays, even if a later call names another account.
    auto reader = QP_TRY(reader_connection(store));
    if (QP_TRY(setting_value_json(reader.db(), setting))) return {};
  }
  auto writer = QP_TRY(writer_connection(store));
  // OR IGNORE covers an owner written between the read and this point. For an unknown account the
  // SELECT gives no row, so nothing is written and the call still succeeds.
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
  auto writer = QP_TRY(writer_connection(store));
  const std::string claimed_at = reminder_time_text(now);
  // One statement: two claimants of the same generation and action cannot both win.
  const int changed = QP_TRY(
      raw_sql(writer.db()).execute(kClaimStatement, key, generation, claimed_at, owner_key(key), action_key));
  // False covers a repeated claim as well as a reminder that is dismissed, snoozed to another time
  // or without an owner.
  return changed > 0;
}

}  // namespace quillpost_store::reminder_states
