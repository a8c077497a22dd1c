// The typed readers of single columns that several row readers share: each refuses a stored value that
// does not fit instead of bending it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

class ColumnReaders : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Needs no table of its own: the rows under test come from SELECTs of bare literals.
  Database db = testing::open_prepared(dir.path() / "columns.db");

  // One row of one column `name` holding the SQL literal `value`, stepped onto its row.
  Statement row(const std::string& name, const std::string& value) {
    // The literal's spelling picks the storage class the reader meets: 30 is INTEGER, '30' TEXT,
    // 30.0 REAL and x'00ff10' a BLOB. The alias matters too, since conversion errors quote the
    // column's name.
    auto stmt = quillpost_store::testing::raw_sql(db).prepare("SELECT " + value + " AS " + name);
    EXPECT_TRUE(stmt.has_value());
    // A column can be read only while the statement stands on a row, so the step happens here and
    // callers read column 0 at once.
    EXPECT_TRUE(stmt->step().value());
    return std::move(*stmt);
  }
};

// Gives nullopt for an error that is not an SQL one, so a comparison with an expected condition
// fails without dereferencing null.
std::optional<SqlCondition> condition_of(const StoreError& error) {
  if (auto* sql = error.sql_error()) return sql->condition;
  return std::nullopt;
}

TEST_F(ColumnReaders, SyncWindowDaysIsNoneOrASixteenBitCount) {
  struct Case {
    const char* value;
    // Empty both for a stored NULL, which is a valid answer, and for a refused value; fails tells
    // the two apart.
    std::optional<std::uint16_t> days;
    std::optional<SqlCondition> fails;
    const char* detail = "";
  };
  // A failure names the column's index and either the value out of range or the column's name and the
  // storage class found.
  const std::vector<Case> cases = {
      {"NULL", std::nullopt, std::nullopt},
      {"0", 0, std::nullopt},
      {"30", 30, std::nullopt},
      {"65535", 65535, std::nullopt},
      {"65536", std::nullopt, SqlCondition::IntegerOutOfRange, "column 0 value 65536 is out of range"},
      {"-1", std::nullopt, SqlCondition::IntegerOutOfRange, "column 0 value -1 is out of range"},
      {"'30'", std::nullopt, SqlCondition::ColumnConversion, "column 0 (sync_window_days) holds TEXT"},
      {"30.0", std::nullopt, SqlCondition::ColumnConversion, "column 0 (sync_window_days) holds REAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto stmt = row("sync_window_days", c.value);
    auto read = read_sync_window_days_column(stmt);
    // The limits are those of 16 unsigned bits: 65535 passes, while 65536 and -1 are integers of
    // the right class that do not fit. '30' and 30.0 are refused for their class, although their
    // values would fit.
    if (c.fails) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(condition_of(read.error()), c.fails);
      ASSERT_NE(read.error().sql_error(), nullptr);
      EXPECT_EQ(read.error().sql_error()->message, c.detail);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.days);
  }
}

TEST_F(ColumnReaders, APhotoHashIsNoneOrBytesAndAHashIsExactlyThirtyTwoOfThem) {
  auto none = row("photo_blob_hash", "NULL");
  EXPECT_EQ(read_photo_blob_hash_column(none).value(), std::nullopt);
  auto blob = row("photo_blob_hash", "x'00ff10'");
  // Three bytes are accepted here: the column reader checks only the storage class, and the length
  // is left to hash_from_column_bytes.
  EXPECT_EQ(read_photo_blob_hash_column(blob).value(), (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  const std::vector<std::pair<const char*, const char*>> others = {
      {"'00ff10'", "column 0 (photo_blob_hash) holds TEXT"},
      {"7", "column 0 (photo_blob_hash) holds INTEGER"},
      {"1.5", "column 0 (photo_blob_hash) holds REAL"},
  };
  for (const auto& [other, detail] : others) {
    auto stmt = row("photo_blob_hash", other);
    auto read = read_photo_blob_hash_column(stmt);
    ASSERT_FALSE(read.has_value()) << other;
    EXPECT_EQ(condition_of(read.error()), SqlCondition::ColumnConversion) << other;
    ASSERT_NE(read.error().sql_error(), nullptr);
    EXPECT_EQ(read.error().sql_error()->message, detail) << other;
  }

  std::vector<std::uint8_t> bytes(32);
  // The largest value is 31 * 7 = 217, so nothing wraps and all 32 bytes differ; a shifted or
  // reordered copy would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto hash = hash_from_column_bytes(bytes);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), hash->bytes.begin()));
  // One byte short, one byte over and no bytes at all: an empty value is an error here, not an
  // absent hash. The condition is InvalidQuery, unlike the ColumnConversion of a wrong storage
  // class.
  for (const std::size_t size : {0u, 31u, 33u}) {
    auto wrong = hash_from_column_bytes(std::vector<std::uint8_t>(size, 1));
    ASSERT_FALSE(wrong.has_value()) << size;
    EXPECT_EQ(condition_of(wrong.error()), SqlCondition::InvalidQuery) << size;
  }
}

}  // namespace
}  // namespace quillpost_store
