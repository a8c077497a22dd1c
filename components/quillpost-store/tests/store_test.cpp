/*
 * Exercises the store's pooled connections and its transactions: who may write, what happens when
 * the readers run out, and what a failed or committed body leaves behind. Each test has its own
 * store in a fresh directory and works mainly on the settings table. A typical test checks the
 * result handed to the caller and then looks at the state through a connection taken afterwards.
 * How long a connection is held matters, since it decides what the pool can hand out next.
 */
#include <sqlite3.h>

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/connection_pool.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::LocalId;
using testing::scalar;

class StoreTest : public ::testing::Test {
 protected:
  // Must stay above store: members are built in this order and destroyed in reverse, so the
  // directory exists when the store opens and is removed after the store is gone.
  testing::TempDir dir;
  Store store = open_store(dir.path() / "data").value();
};

TEST_F(StoreTest, ReadersCannotWriteEvenAfterAnUnrestrictedUse) {
  {
    // The inner blocks give each connection back before the next one is asked for. That lets the
    // pool use a single connection for all three uses, which the count of 1 further down relies
    // on.
    auto reader = reader_connection(store);
    ASSERT_TRUE(reader.has_value());
    auto refused = quillpost_store::testing::raw_sql(reader->db())
                       .execute_batch("INSERT INTO settings VALUES ('k','1')");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sql_error()->code, SQLITE_READONLY);
  }
  {
    auto unrestricted = unrestricted_connection(store);
    ASSERT_TRUE(unrestricted.has_value());
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(unrestricted->db())
                     .execute_batch("INSERT INTO settings VALUES ('k','1')"));
  }
  auto reader = reader_connection(store);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(store.reader_pool().open_connections(), 1u);  // the same pooled connection
  // The INSERT above succeeded on this very connection, so a value of 1 shows that the write ban
  // was put back when the connection was next handed out as a reader.
  EXPECT_EQ(scalar(reader->db(), "PRAGMA query_only"), 1);
  EXPECT_FALSE(quillpost_store::testing::raw_sql(reader->db())
                   .execute_batch("INSERT INTO settings VALUES ('k2','1')")
                   .has_value());
}

TEST_F(StoreTest, UnrestrictedLookupGivesUpWhenEveryReaderStaysOut) {
  // Each of the eight threads takes a reader, reports it through holding and then waits on
  // release. Once holding reaches zero all eight readers are out together, and the lookup below is
  // the ninth request.
  std::latch holding(8);
  std::latch release(1);
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([&] {
      auto reader = reader_connection(store);
      ASSERT_TRUE(reader.has_value());
      holding.count_down();
      release.wait();
    });
  }
  holding.wait();
  auto refused = unrestricted_connection(store);
  // The threads are released and joined before anything is asserted. A failing ASSERT returns from
  // the test, and destroying a std::thread that is still joinable ends the whole process.
  release.count_down();
  for (auto& t : holders) t.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::PoolTimeout);
}

TEST_F(StoreTest, FailedWriteLeavesNothingAndSendsNoNotice) {
  auto receiver = store.subscribe_changes();
  auto result = run_write_transaction(
      store, [](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto put =
            quillpost_store::testing::raw_sql(db).execute_batch("INSERT INTO settings VALUES ('a','1')");
        if (!put) return put;
        // Queued before the statement that fails, so the test shows that a notice already waiting
        // is dropped with the transaction.
        changes.push_back(
            StoreChange{ChangeScope::Settings, ChangeKind::Changed, LocalId::from_row(1), {}, {}});
        return quillpost_store::testing::raw_sql(db).execute_batch(
            "INSERT INTO settings VALUES ('a','2')");  // duplicate key
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StoreErrorKind::Sql);
  EXPECT_FALSE(receiver.try_recv().has_value());

  auto writer = writer_connection(store);
  ASSERT_TRUE(writer.has_value());
  // Autocommit is on only outside a transaction, so this shows that the writer came back with the
  // failed one closed. The count of 0 then shows that the first INSERT, which had succeeded, was
  // undone too.
  EXPECT_TRUE(writer->db().is_autocommit());
  EXPECT_EQ(scalar(writer->db(), "SELECT count(*) FROM settings WHERE key='a'"), 0);
}

TEST_F(StoreTest, NoticesGoOutOnlyAfterTheCommitAndTheWriterRelease) {
  auto receiver = store.subscribe_changes();
  auto result = run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<int, StoreError> {
        changes.push_back(
            StoreChange{ChangeScope::Settings, ChangeKind::Changed, LocalId::from_row(1), {}, {}});
        changes.push_back(StoreChange{
            ChangeScope::Accounts, ChangeKind::Removed, LocalId::from_row(3), {}, {LocalId::from_row(3)}});
        // Both notices are queued by now, yet the receiver must still find nothing while the body
        // runs and the writer is held.
        EXPECT_FALSE(receiver.try_recv().has_value());
        EXPECT_TRUE(store.writer_gate().snapshot().held);
        QP_CHECK(
            quillpost_store::testing::raw_sql(db).execute_batch("INSERT INTO settings VALUES ('b','1')"));
        return 7;
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_FALSE(store.writer_gate().snapshot().held);
  // try_recv does not wait, so both notices must have been sent by the time run_write_transaction
  // returned, and in the order they were pushed.
  auto first = receiver.try_recv();
  auto second = receiver.try_recv();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->scope, ChangeScope::Settings);
  EXPECT_EQ(second->scope, ChangeScope::Accounts);
  EXPECT_EQ(second->ids, std::vector<LocalId>{LocalId::from_row(3)});
}

// Every statement of a read transaction sees one snapshot: a write committed while it runs is seen
// only by the next one.
TEST_F(StoreTest, AReadTransactionKeepsOneSnapshotWhileOthersCommit) {
  auto count_settings = [](Database& db) {
    return quillpost_store::testing::raw_sql(db).query_value<std::int64_t>("SELECT count(*) FROM settings");
  };
  // Counts are compared with this starting value, not with zero, so the test does not depend on
  // whether a new store already has settings.
  const std::int64_t before = run_read_transaction(store, count_settings).value();
  auto seen = run_read_transaction(
      store, [&](Database& db) -> std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> {
        // SQLite fixes a read transaction's snapshot no later than its first read. Counting here,
        // ahead of the write, makes sure the snapshot is older than the new row.
        const std::int64_t first = QP_TRY(count_settings(db));
        // The write commits on another connection while this read is still open. With before at n,
        // both counts in the body give n and the one after it gives n + 1.
        QP_CHECK(run_write_transaction(store, [](Database& writer, PendingChanges&) {
          return quillpost_store::testing::raw_sql(writer).execute_batch(
              "INSERT INTO settings VALUES ('r','1')");
        }));
        const std::int64_t second = QP_TRY(count_settings(db));
        return std::pair{first, second};
      });
  ASSERT_TRUE(seen.has_value()) << seen.error().debug_string();
  EXPECT_EQ(seen->first, before);
  EXPECT_EQ(seen->second, before);
  EXPECT_EQ(run_read_transaction(store, count_settings).value(), before + 1);
}

// Whatever the body answers, its error comes back as it was and the connection goes back to the pool
// outside any transaction; a reader's body cannot write.
TEST_F(StoreTest, AReadTransactionHandsBackItsErrorAndACleanConnection) {
  auto failed = run_read_transaction(store, [](Database&) -> std::expected<int, StoreError> {
    return std::unexpected(StoreError::conflict("Stale view"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), StoreError::conflict("Stale view"));
  auto write = run_read_transaction(store, [](Database& db) {
    return quillpost_store::testing::raw_sql(db).execute_batch("INSERT INTO settings VALUES ('w','1')");
  });
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().sql_error()->code, SQLITE_READONLY);

  // Taken after both failed bodies, so its autocommit state shows that neither of them left a
  // transaction open on the shared connection.
  auto reader = reader_connection(store);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(store.reader_pool().open_connections(), 1u);  // the same pooled connection
  EXPECT_TRUE(reader->db().is_autocommit());
  EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM settings WHERE key='w'"), 0);
}

TEST_F(StoreTest, WritersTakeTurnsThroughTheGate) {
  constexpr int threads = 6;
  constexpr int writes = 20;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < writes; ++i) {
        auto work = [&] {
          return run_write_transaction(store, [&](Database& db, PendingChanges&) {
            // The key is made of thread and turn, such as k3-17, so no two inserts collide and
            // each success adds exactly one row.
            return quillpost_store::testing::raw_sql(db).execute(
                "INSERT INTO settings(key,value_json) VALUES(?1,'1')",
                "k" + std::to_string(t) + "-" + std::to_string(i));
          });
        };
        // Threads 1, 3 and 5 write as background writers, threads 0, 2 and 4 directly, so both
        // sorts compete for the gate at the same time.
        auto done = t % 2 ? run_as_background_writer(work) : work();
        ASSERT_TRUE(done.has_value()) << done.error().debug_string();
      }
    });
  }
  // All workers must be done before the reader counts, otherwise later commits would be missing.
  // The expected total is 6 * 20 = 120.
  for (auto& w : workers) w.join();
  auto reader = reader_connection(store);
  EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM settings WHERE key LIKE 'k%'"), threads * writes);
}

}  // namespace
}  // namespace quillpost_store
