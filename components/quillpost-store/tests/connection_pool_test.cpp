/*
 * Runs the connection pool against a real SQLite file in a temporary directory, so locking,
 * read-only refusal and rollback come from SQLite itself. A pool is built with a size, a
 * one-per-thread rule and a setup function; a checkout hands out a connection that goes back when
 * its holder is destroyed or reset. The threaded tests order themselves with latches, flags and
 * the pool's count of waiting callers. The ageing test passes future times to the housekeeping
 * call instead of waiting.
 */
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_store/parts/connection_pool.hpp"
#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using namespace std::chrono_literals;

// The wait is 2 ms doubled once per attempt: attempt 5 gives 64, and attempt 6 would give 128 but
// is cut to 100. A negative attempt counts as 0, and attempt 1000 must still give the cap although
// 2 to that power fits no integer.
TEST(BusyWaitTest, WaitsDoubleFromTwoMillisecondsAndStopAtOneHundred) {
  const std::pair<int, int> cases[] = {{-3, 2}, {0, 2},  {1, 4},   {2, 8},   {3, 16},
                                       {4, 32}, {5, 64}, {6, 100}, {7, 100}, {1000, 100}};
  for (auto [attempt, ms] : cases) {
    EXPECT_EQ(busy_wait_delay(attempt), std::chrono::milliseconds(ms)) << "attempt " << attempt;
  }
}

class PoolTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "pool.db";

  // The connection is local, so it is closed before a test builds its pool; only the file and its
  // empty table t stay behind.
  void SetUp() override {
    auto db = testing::open_prepared(path);
    testing::exec(db, "CREATE TABLE t(x)");
  }

  // One flag picks both the one-per-thread rule and the setup function, so a reader pool here is
  // always limited per thread and a writer pool never is.
  std::shared_ptr<ConnectionPool> build(std::size_t max, bool reader) {
    PoolSettings settings;
    settings.max_size = max;
    settings.one_per_thread = reader;
    auto pool =
        ConnectionPool::build(path, settings, reader ? &init_reader_connection : &init_writer_connection);
    EXPECT_TRUE(pool.has_value()) << pool.error().debug_string();
    return *pool;
  }
};

TEST_F(PoolTest, EveryConnectionHasTheStoreSettings) {
  for (bool reader : {true, false}) {
    auto pool = build(reader ? 8 : 1, reader);
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value());
    auto& db = conn->db();
    EXPECT_EQ(testing::text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(testing::scalar(db, "PRAGMA foreign_keys"), 1);
    // 2 is SQLite's FULL level.
    EXPECT_EQ(testing::scalar(db, "PRAGMA synchronous"), 2);
    EXPECT_EQ(testing::scalar(db, "PRAGMA query_only"), reader ? 1 : 0);
    // Only the writer commits, and so only it copies the log back, at its own mark.
    EXPECT_EQ(testing::scalar(db, "PRAGMA wal_autocheckpoint"), reader ? 1000 : 4000);
  }
}

TEST_F(PoolTest, ReaderRefusesWritesAndWriterAcceptsThem) {
  auto readers = build(8, true);
  auto writer = build(1, false);
  auto reader = readers->get();
  // Table t exists, so the refusal can only come from the connection being read-only; the writer
  // runs the same text below and succeeds.
  auto refused = quillpost_store::testing::raw_sql(reader->db()).execute_batch("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind(), StoreErrorKind::Sql);
  EXPECT_EQ(refused.error().sql_error()->code, SQLITE_READONLY);
  auto w = writer->get();
  QP_ASSERT_OK(quillpost_store::testing::raw_sql(w->db()).execute_batch("INSERT INTO t VALUES (1)"));
}

// While another connection holds the write lock, BEGIN IMMEDIATE keeps waiting through the
// busy handler and succeeds once the lock is released.
TEST_F(PoolTest, BeginImmediateWaitsForTheWriteLock) {
  auto holder = testing::open_prepared(path);
  testing::exec(holder, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1);");
  auto writer = build(1, false);
  std::atomic<bool> started{false};
  std::expected<void, StoreError> outcome;
  std::thread waiter([&] {
    auto conn = writer->get();
    // Raised only after the checkout, so the pause below is spent on the BEGIN and not on getting
    // a connection.
    started = true;
    outcome = quillpost_store::testing::raw_sql(conn->db())
                  .execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT;");
  });
  while (!started) std::this_thread::yield();
  // SQLite's busy handler leaves no trace of the wait to look for: the pause lets the writer meet the lock
  // before it is released (the outcome is asserted either way).
  std::this_thread::sleep_for(50ms);
  testing::exec(holder, "COMMIT");
  // The thread writes outcome without a lock, so it may be read only after the join.
  waiter.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
  EXPECT_EQ(testing::scalar(holder, "SELECT count(*) FROM t"), 2);
}

TEST_F(PoolTest, NinthReaderWaitsForOneOfTheEight) {
  auto pool = build(8, true);
  std::latch holding(8);
  std::latch release(1);
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) {
    // Each holder needs a thread of its own, because this pool refuses a thread a second reader.
    holders.emplace_back([&] {
      auto conn = checkout_pooled_connection(*pool);
      ASSERT_TRUE(conn.has_value());
      holding.count_down();
      release.wait();
    });
  }
  holding.wait();
  std::atomic<bool> ninth_served{false};
  std::thread ninth([&] {
    auto conn = checkout_pooled_connection(*pool);
    EXPECT_TRUE(conn.has_value());
    ninth_served = true;
  });
  while (pool->waiting_callers() == 0) std::this_thread::yield();
  // The ninth caller is known to be waiting and the release latch is still closed, so all eight
  // connections are out and this cannot race.
  EXPECT_FALSE(ninth_served);
  EXPECT_EQ(pool->open_connections(), 8u);
  release.count_down();
  for (auto& t : holders) t.join();
  ninth.join();
  EXPECT_TRUE(ninth_served);
  // Still eight: the ninth caller was served with a returned connection, not with an extra one.
  EXPECT_EQ(pool->open_connections(), 8u);
}

// Eight threads that each hold a reader and ask for a second one would wait for each other
// for ever; a second checkout on one thread is refused at once instead.
TEST_F(PoolTest, SecondReaderOnOneThreadIsRefusedAtOnce) {
  auto pool = build(8, true);
  auto first = checkout_pooled_connection(*pool);
  ASSERT_TRUE(first.has_value());
  auto second = checkout_pooled_connection(*pool);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), StoreErrorKind::Pool);
  // Giving the first reader back lifts the refusal, so the same thread can check out again.
  first->reset();
  EXPECT_TRUE(checkout_pooled_connection(*pool).has_value());
}

TEST_F(PoolTest, ConnectionComesBackOutsideAnyTransaction) {
  auto pool = build(1, false);
  {
    auto conn = pool->get();
    // The block ends with this transaction still open. The pool's single place must then yield a
    // connection in autocommit mode, with the row 9 undone.
    testing::exec(conn->db(), "BEGIN IMMEDIATE; INSERT INTO t VALUES (9);");
  }
  auto conn = pool->get();
  EXPECT_TRUE(conn->db().is_autocommit());
  EXPECT_EQ(testing::scalar(conn->db(), "SELECT count(*) FROM t"), 0);
}

TEST_F(PoolTest, HousekeepingClosesIdleAndOldConnectionsButKeepsOne) {
  auto pool = build(3, false);
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) {
      // Each thread is joined before the next starts, so held needs no lock. Keeping all three
      // connections at once forces the pool to open three.
      std::thread([&] { held.push_back(std::move(pool->get().value())); }).join();
    }
    EXPECT_EQ(pool->open_connections(), 3u);
  }
  EXPECT_EQ(pool->idle_connections(), 3u);
  // Taken after the connections went back, so each has been idle for at least the offset added
  // below. Nine minutes closes none of them; eleven closes two and keeps the last.
  auto now = std::chrono::steady_clock::now();
  pool->housekeep(now + 9min);
  EXPECT_EQ(pool->open_connections(), 3u);
  pool->housekeep(now + 11min);
  EXPECT_EQ(pool->open_connections(), 1u);
  // Past its lifetime the last one is replaced, never leaving the pool empty.
  pool->housekeep(now + 31min);
  EXPECT_EQ(pool->open_connections(), 1u);
  EXPECT_EQ(pool->idle_connections(), 1u);
  EXPECT_TRUE(pool->get().has_value());
}

TEST_F(PoolTest, PoolThatCannotOpenItsFirstConnectionIsNotBuilt) {
  PoolSettings settings;
  // Bounds how long the build may go on trying. SQLite creates a missing file but not missing
  // directories, so no attempt can succeed.
  settings.connection_timeout = 200ms;
  auto pool =
      ConnectionPool::build(dir.path() / "missing" / "dir" / "x.db", settings, &init_writer_connection);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind(), StoreErrorKind::Pool);
  ASSERT_NE(pool.error().pool_error(), nullptr);
  // The pool's error also carries the failure of the last attempt to open, which tells the cause.
  EXPECT_TRUE(pool.error().pool_error()->last_failure.has_value());
}

}  // namespace
}  // namespace quillpost_store
