/*
 * Checks how row ids are handed out from a counter kept as JSON in the settings table. The
 * allocator takes the larger of that counter and the table's highest id, adds the count asked for,
 * and stores the result when it differs from what is there. A count of 0 hands out nothing and
 * only records the mark, which has to happen before the newest rows are deleted. Each test starts
 * from a fresh database at the latest schema version.
 */
#include <gtest/gtest.h>

#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using testing::exec;
using testing::scalar;
using testing::text;

class LocalIdTest : public ::testing::Test {
 protected:
  // Declared before db, so it is destroyed after it: the database is closed before its directory
  // goes.
  testing::TempDir dir;
  Database db = testing::database_at_version(dir.path() / "ids.db", latest_schema_version);

  void SetUp() override {
    // The parent rows that add_event relies on: its events name calendar 1, which names account 1.
    exec(db,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "VALUES (1,'imap','A','a@x','#1','{}',0);"
         "INSERT INTO calendars(id,account_id,name,colour) VALUES (1,1,'C','#1');");
  }

  void add_event(std::int64_t id) {
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(db).execute(
        "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) VALUES (?1,1,?2,0,1)", id,
        "uid-" + std::to_string(id)));
  }

  // Returns the stored JSON text unparsed, so tests can also compare values that are not numbers.
  std::string counter() {
    return text(db, "SELECT value_json FROM settings WHERE key='internal.event_sequence'");
  }
};

TEST_F(LocalIdTest, TakesTheLargerOfCounterAndTableMaximum) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> rows;
    std::optional<std::string> stored;
    std::int64_t count;
    std::int64_t expected;
    bool writes = true;  // whether the counter row is written
  };
  // For example, rows up to 40 with a counter of 100 give 100 + 1 = 101, while a row 70 with a
  // counter of 50 gives 71. With a count of 0, row 9 and counter 3 give 9, which is written back.
  const Case cases[] = {
      {"empty table, no counter", {}, std::nullopt, 1, 1},
      {"counter above the table", {40}, "100", 1, 101},
      {"rows written without the allocator", {70}, "50", 1, 71},
      {"recording only on an empty table", {}, std::nullopt, 0, 0},
      {"recording raises a lower counter", {9}, "3", 0, 9},
      // The check every store opening makes: a transaction that writes nothing commits without a sync.
      {"recording a counter already current", {9}, "9", 0, 9, false},
      {"recording a counter above the table", {4}, "12", 0, 12, false},
  };
  for (const auto& c : cases) {
    // Each case runs in a savepoint, so its rows and counter are gone before the next. ROLLBACK TO
    // leaves the savepoint open, hence the RELEASE after it.
    exec(db, "SAVEPOINT c");
    for (auto id : c.rows) add_event(id);
    if (c.stored) QP_ASSERT_OK(put_setting(db, "internal.event_sequence", *c.stored));
    // Read after the case's own rows and counter are in place, so a difference later can only come
    // from the allocator.
    const auto changes_before = scalar(db, "SELECT total_changes()");
    auto id = next_local_id(db, LocalIdKind::Event, c.count);
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().debug_string();
    EXPECT_EQ(*id, c.expected) << c.name;
    EXPECT_EQ(counter(), std::to_string(c.expected)) << c.name;
    EXPECT_EQ(scalar(db, "SELECT total_changes()") != changes_before, c.writes) << c.name;
    exec(db, "ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(LocalIdTest, DeletedIdentifiersAreNeverHandedOutAgain) {
  for (int i = 0; i < 5; ++i) {
    auto id = next_local_row_id(db, LocalIdKind::Event);
    ASSERT_TRUE(id.has_value());
    add_event(*id);
  }
  EXPECT_EQ(counter(), "5");
  // Deleting the newest rows records the high-water mark first, in the same transaction.
  QP_ASSERT_OK(next_local_id(db, LocalIdKind::Event, 0));
  // The table's maximum falls to 3 but the counter still says 5, so the next id is 6 and not 4.
  // That 6 is never inserted, yet it counts as used: the empty table below gives 7.
  exec(db, "DELETE FROM events WHERE id>=4");
  EXPECT_EQ(next_local_row_id(db, LocalIdKind::Event).value(), 6);
  // Even after every row is gone.
  exec(db, "DELETE FROM events");
  EXPECT_EQ(next_local_row_id(db, LocalIdKind::Event).value(), 7);
}

TEST_F(LocalIdTest, RefusesBadCountersWithoutWriting) {
  // The largest 64-bit integer: one more would overflow, so the call fails and leaves the counter
  // as it was.
  QP_ASSERT_OK(put_setting(db, "internal.event_sequence", "9223372036854775807"));
  auto exhausted = next_local_id(db, LocalIdKind::Event, 1);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), StoreError::invalid("Local IDs exhausted"));
  EXPECT_EQ(counter(), "9223372036854775807");

  // A JSON string holding digits, a fraction and text that is not JSON are all refused as Json
  // errors, and the stored text is not overwritten.
  for (const char* bad : {"\"12\"", "1.5", "not json"}) {
    QP_ASSERT_OK(put_setting(db, "internal.event_sequence", bad));
    auto parsed = next_local_id(db, LocalIdKind::Event, 1);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().kind(), StoreErrorKind::Json) << bad;
    EXPECT_EQ(counter(), bad);
  }

  // Only rows stored with negative ids and a negative counter can lead there.
  add_event(-5);
  // The larger of -5 and -10 is -5, and one more is -4, which is no valid row id.
  QP_ASSERT_OK(put_setting(db, "internal.event_sequence", "-10"));
  auto negative = next_local_row_id(db, LocalIdKind::Event);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error(), StoreError::invalid("ID must be a positive SQLite row ID"));
}

TEST_F(LocalIdTest, EveryKindHasItsTableAndCounter) {
  for (int k = 0; k <= 10; ++k) {
    auto kind = static_cast<LocalIdKind>(k);
    auto id = next_local_id(db, kind, 1);
    ASSERT_TRUE(id.has_value()) << local_id_table(kind);
    EXPECT_EQ(text(db, "SELECT value_json FROM settings WHERE key='" +
                           std::string(local_id_counter_key(kind)) + "'"),
              std::to_string(*id));
  }
  // The loop takes the key from the code under test and would accept any name, so these two pin
  // the literal names. The Message counter's key says draft, not message.
  EXPECT_EQ(local_id_counter_key(LocalIdKind::Message), "internal.draft_sequence");
  EXPECT_EQ(local_id_table(LocalIdKind::TaskList), "task_lists");
}

}  // namespace
}  // namespace quillpost_store
