/*
 * Hands out row ids for the tables listed here from counters kept in `settings`, so that an id
 * stays used after its row is deleted. `next_local_id` takes the larger of the table's highest id
 * and the stored counter, adds `count` and records the sum through `put_setting`.
 * `next_local_row_id` is the form for a single row. The counter is read and written in separate
 * statements, so the caller's write transaction has to keep two allocations apart.
 */
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_platform/result.hpp"

#include <array>
#include <limits>
#include <string>

#include "json_text.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace {

struct KindInfo {
  std::string_view table;
  std::string_view key;
  std::string_view max_query;
};

// Indexed by the numeric value of `LocalIdKind`, so the rows must stay in the order of its
// enumerators: a row out of place would number one table from another's counter.
constexpr std::array<KindInfo, 11> kinds{{
    {"mail_notifications", "internal.mail_notification_sequence",
     "SELECT coalesce(max(id),0) FROM mail_notifications"},
    {"folders", "internal.folder_sequence", "SELECT coalesce(max(id),0) FROM folders"},
    {"account_profiles", "internal.account_profile_sequence",
     "SELECT coalesce(max(id),0) FROM account_profiles"},
    {"messages", "internal.draft_sequence", "SELECT coalesce(max(id),0) FROM messages"},
    {"local_ops", "internal.operation_sequence", "SELECT coalesce(max(id),0) FROM local_ops"},
    {"events", "internal.event_sequence", "SELECT coalesce(max(id),0) FROM events"},
    {"calendars", "internal.calendar_sequence", "SELECT coalesce(max(id),0) FROM calendars"},
    {"contacts", "internal.contact_sequence", "SELECT coalesce(max(id),0) FROM contacts"},
    {"addressbooks", "internal.addressbook_sequence", "SELECT coalesce(max(id),0) FROM addressbooks"},
    {"task_lists", "internal.tasklist_sequence", "SELECT coalesce(max(id),0) FROM task_lists"},
    {"tasks", "internal.task_sequence", "SELECT coalesce(max(id),0) FROM tasks"},
}};

const KindInfo& info(LocalIdKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view local_id_table(LocalIdKind kind) { return info(kind).table; }

std::string_view local_id_counter_key(LocalIdKind kind) { return info(kind).key; }

std::expected<std::int64_t, StoreError> next_local_id(Database& db, LocalIdKind kind, std::int64_t count) {
  const auto& k = info(kind);
  auto table_max = QP_TRY(raw_sql(db).query_value<std::int64_t>(k.max_query));

  auto stored =
      QP_TRY(raw_sql(db).query_optional<std::string>("SELECT value_json FROM settings WHERE key=?1", k.key));
  std::int64_t counter = 0;
  if (stored) {
    // A counter that does not parse fails the allocation; starting again from the table alone
    // could give out a deleted row's id.
    auto parsed = QP_TRY(parse_json_int64(*stored));
    counter = parsed;
  }

  // With a highest row of 7, a counter of 9 and a count of 3, the result is 12 and the ids 10 to
  // 12 are taken. The table wins when rows were added past the counter.
  std::int64_t high = std::max(table_max, counter);
  std::int64_t next = 0;
  if (__builtin_add_overflow(high, count, &next)) {
    return std::unexpected(StoreError::invalid("Local IDs exhausted"));
  }
  // A counter that already holds the value is left alone: rewriting it would make the transaction a
  // write of its own (a check at every store opening would cost a synced commit).
  if (stored.has_value() && next == counter) return next;
  QP_CHECK(put_setting(db, k.key, std::to_string(next)));
  return next;
}

std::expected<std::int64_t, StoreError> next_local_row_id(Database& db, LocalIdKind kind) {
  auto id = next_local_id(db, kind, 1);
  if (!id) return id;
  if (*id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  return id;
}

std::expected<void, StoreError> put_setting(Database& db, std::string_view key, std::string_view value_json) {
  QP_CHECK(
      raw_sql(db).execute("INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
                          "value_json=excluded.value_json",
                          key, value_json));
  return {};
}

}  // namespace quillpost_store
