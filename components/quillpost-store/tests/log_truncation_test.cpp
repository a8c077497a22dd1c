// The write-ahead log after a run of writes: truncated once it has grown past the mark, left alone below
// it, and left for a later call while a reader still reads an older state.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quillpost_store/log_truncation.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

class LogTruncationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path() / "data");
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    store_.emplace(std::move(*opened));
    write("CREATE TABLE scratch(body BLOB)");
    // The new store's schema fills the log past the mark already.
    auto truncated = truncate_log(*store_);
    ASSERT_TRUE(truncated.has_value()) << truncated.error().debug_string();
    ASSERT_TRUE(*truncated);
    ASSERT_EQ(log_size(), 0U);
  }

  void write(const std::string& sql) {
    auto writer = writer_connection(*store_);
    ASSERT_TRUE(writer.has_value());
    auto done = testing::raw_sql(writer->db()).execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  }

  // Rows of 4 KiB in one transaction: about `kib` KiB of pages in the log.
  void write_kib(int kib) {
    write("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kib / 4) + ") INSERT INTO scratch SELECT randomblob(4000) FROM n; COMMIT;");
  }

  std::uintmax_t log_size() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(store_->database_path().string() + "-wal", error);
    return error ? 0 : size;
  }

  std::int64_t rows() {
    auto reader = reader_connection(*store_);
    EXPECT_TRUE(reader.has_value());
    return testing::raw_sql(reader->db())
        .query_value<std::int64_t>("SELECT COUNT(*) FROM scratch")
        .value_or(-1);
  }

  testing::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(LogTruncationTest, ALargeLogIsCopiedBackAndTruncatedAndASmallOneIsLeft) {
  write_kib(64);
  const auto small = log_size();
  ASSERT_GT(small, 0U);
  ASSERT_LT(small, kLogTruncateBytes);
  EXPECT_EQ(truncate_log(*store_), false);
  EXPECT_EQ(log_size(), small);

  write_kib(3 * 1024);
  ASSERT_GE(log_size(), kLogTruncateBytes);
  EXPECT_EQ(truncate_log(*store_), true);
  EXPECT_EQ(log_size(), 0U);
  EXPECT_EQ(rows(), 16 + 768);

  // The store goes on writing and reading after it.
  write_kib(8);
  EXPECT_EQ(rows(), 16 + 768 + 2);
}

TEST_F(LogTruncationTest, AReaderOnAnOlderStateKeepsTheLogUntilItEnds) {
  auto reader = reader_connection(*store_);
  ASSERT_TRUE(reader.has_value());
  auto sql = testing::raw_sql(reader->db());
  ASSERT_TRUE(sql.execute_batch("BEGIN").has_value());
  ASSERT_EQ(sql.query_value<std::int64_t>("SELECT COUNT(*) FROM scratch").value_or(-1), 0);
  write_kib(3 * 1024);
  const auto before = log_size();
  ASSERT_GE(before, kLogTruncateBytes);

  // The writer gives up after a bounded wait instead of waiting for the reader.
  EXPECT_EQ(truncate_log(*store_), false);
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(sql.query_value<std::int64_t>("SELECT COUNT(*) FROM scratch").value_or(-1), 0);

  ASSERT_TRUE(sql.execute_batch("COMMIT").has_value());
  reader->reset();
  EXPECT_EQ(truncate_log(*store_), true);
  EXPECT_EQ(log_size(), 0U);
  EXPECT_EQ(rows(), 768);
}

}  // namespace
}  // namespace quillpost_store
