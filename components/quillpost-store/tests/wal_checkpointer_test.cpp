#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "quillpost_store/parts/database.hpp"
#include "test_support.hpp"
#include "wal_checkpointer.hpp"

namespace quillpost_store {
namespace {

// One transaction of about 1,600 log pages (2,000 rows of 3 KB), past the threshold that wakes the copy.
const std::string kLargeCommit =
    "BEGIN; WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<2000) "
    "INSERT INTO t(b) SELECT randomblob(3000) FROM n; COMMIT;";

class WalCheckpointerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "store.db";
  std::filesystem::path log = std::filesystem::path(path.string() + "-wal");

  std::uintmax_t log_bytes() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    return ec ? 0 : size;
  }

  // What a connection that did not write reads back: every row, and a sound file.
  void expect_rows(std::int64_t rows) {
    Database reader = testing::open_prepared(path);
    EXPECT_EQ(testing::scalar(reader, "SELECT count(*) FROM t"), rows);
    EXPECT_EQ(testing::text(reader, "PRAGMA integrity_check"), "ok");
  }
};

TEST_F(WalCheckpointerTest, LargeCommitsAreCopiedOffTheWriterAndTheLogStartsOverAfterEach) {
  WalCheckpointer checkpointer(path);
  Database writer = testing::open_prepared(path);
  checkpointer.watch(writer);
  testing::exec(writer, "CREATE TABLE t(b BLOB)");
  std::uintmax_t one_commit = 0;
  std::uintmax_t largest = 0;
  constexpr int kCommits = 12;
  for (int i = 0; i < kCommits; ++i) {
    testing::exec(writer, kLargeCommit);
    if (i == 0) one_commit = log_bytes();
    checkpointer.wait_idle();
    largest = std::max(largest, log_bytes());
  }
  // Every large commit was copied by the thread, none by the writer itself (SQLite's own checkpoint
  // would have run inside the commit), and each copy let the next commit write the log from its start:
  // kept without copies, the log would hold all twelve commits.
  EXPECT_GE(checkpointer.background_checkpoints(), static_cast<std::uint64_t>(kCommits - 1));
  EXPECT_EQ(checkpointer.inline_checkpoints(), 0u);
  EXPECT_LE(largest, one_commit + one_commit / 4);
  expect_rows(kCommits * 2000);
}

TEST_F(WalCheckpointerTest, CommitsThatDoNotWaitForTheCopyLoseNothing) {
  WalCheckpointer checkpointer(path);
  Database writer = testing::open_prepared(path);
  checkpointer.watch(writer);
  testing::exec(writer, "CREATE TABLE t(b BLOB)");
  // The copies run while the next commits write; the writer closes before the thread stops, as in a store.
  for (int i = 0; i < 8; ++i) testing::exec(writer, kLargeCommit);
  checkpointer.wait_idle();
  EXPECT_GE(checkpointer.background_checkpoints(), 1u);
  expect_rows(8 * 2000);
}

}  // namespace
}  // namespace quillpost_store
