/*
 * Checks how store errors print and which numbers their kinds have, then provokes two real SQLite
 * failures and checks what reaches the caller. The first three tests build their values directly
 * and need no database. The last two open a file in a temporary directory through the test helpers
 * and look first at the error's kind, then at the SQLite result code it carries.
 */
#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using testing::TempDir;

TEST(StoreErrorTest, DebugFormNamesTheVariantAndItsPayload) {
  struct Case {
    StoreError error;
    std::string expected;
  };
  const Case cases[] = {
      {StoreError::conflict("Writer queue unavailable"), "Conflict(\"Writer queue unavailable\")"},
      {StoreError::invalid("Local IDs exhausted"), "Invalid(\"Local IDs exhausted\")"},
      {StoreError::cache_limit(42), "CacheLimit { limit: 42 }"},
      {StoreError::not_found(), "NotFound"},
      {StoreError::pool(PoolError{}), "Pool(None)"},
      {StoreError::pool_timeout(PoolError{"gone"}), "PoolTimeout(\"gone\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.expected);
}

TEST(StoreErrorTest, FixedMessagesCarryExactlyTheirText) {
  auto error = StoreError::conflict("Writer queue unavailable");
  EXPECT_EQ(error.kind(), StoreErrorKind::Conflict);
  EXPECT_EQ(error.message(), "Writer queue unavailable");
  EXPECT_TRUE(StoreError::sql(SqlError{}).message().empty());
}

TEST(StoreErrorTest, VariantOrderIsFixed) {
  // Pins the positions of two kinds: a kind added or moved in between Sql and Invalid shifts the
  // second number and fails here.
  EXPECT_EQ(static_cast<int>(StoreErrorKind::Sql), 0);
  EXPECT_EQ(static_cast<int>(StoreErrorKind::Invalid), 11);
  EXPECT_EQ(store_error_kind_name(StoreErrorKind::CacheLimit), "CacheLimit");
}

// A busy or locked database reaches the caller as Sql with SQLite's own code, never as Busy.
TEST(StoreErrorTest, BusyWriteIsSqlWithCodeFive) {
  TempDir dir;
  auto path = dir.path() / "busy.db";
  auto holder = testing::open_prepared(path);
  testing::exec(holder, "CREATE TABLE t(x)");
  // IMMEDIATE takes the write lock at once instead of at the first write, so the INSERT of the
  // other connection runs into it. The table has to be committed before that, or the other
  // connection would not find it.
  testing::exec(holder, "BEGIN IMMEDIATE");
  auto other = Database::open(path);  // no busy handler: fails at once
  ASSERT_TRUE(other.has_value());
  auto write = quillpost_store::testing::raw_sql(*other).execute_batch("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.has_value());
  ASSERT_EQ(write.error().kind(), StoreErrorKind::Sql);
  EXPECT_EQ(write.error().sql_error()->code, SQLITE_BUSY);
  testing::exec(holder, "ROLLBACK");
}

TEST(StoreErrorTest, LockedTableIsSqlWithCodeSix) {
  TempDir dir;
  auto db = testing::open_prepared(dir.path() / "locked.db");
  testing::exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2);");
  auto reading = quillpost_store::testing::raw_sql(db).prepare("SELECT x FROM t");
  ASSERT_TRUE(reading.has_value());
  // Stopping after the first row leaves the SELECT open. This unfinished read on the same
  // connection is what makes SQLite refuse DROP TABLE.
  ASSERT_TRUE(reading->step().value());
  auto drop = quillpost_store::testing::raw_sql(db).execute_batch("DROP TABLE t");
  ASSERT_FALSE(drop.has_value());
  ASSERT_EQ(drop.error().kind(), StoreErrorKind::Sql);
  EXPECT_EQ(drop.error().sql_error()->code, SQLITE_LOCKED);
}

}  // namespace
}  // namespace quillpost_store
