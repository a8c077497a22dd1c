#include <gtest/gtest.h>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Database db = testing::open_prepared(dir.path() / "wrapper.db");
  void SetUp() override { testing::exec(db, "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB)"); }
};

TEST_F(DatabaseTest, BindsByPositionAndReadsBackEveryStorageClass) {
  const std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  QP_ASSERT_OK(quillpost_store::testing::raw_sql(db).execute("INSERT INTO t(i,r,s,b) VALUES(?1,?2,?3,?4)",
                                                             std::int64_t{-7}, 2.5, std::string_view("héllo"),
                                                             BlobParam{bytes}));
  auto stmt = quillpost_store::testing::raw_sql(db).prepare("SELECT i,r,s,b FROM t");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->get<std::int64_t>("i").value(), -7);
  EXPECT_EQ(stmt->get<double>(1).value(), 2.5);
  EXPECT_EQ(stmt->get<std::string>("s").value(), "héllo");
  EXPECT_EQ(stmt->get<std::vector<std::uint8_t>>(3).value(), bytes);
  EXPECT_FALSE(stmt->step().value());
}

TEST_F(DatabaseTest, EmptyBlobBindsAsBlobNotNull) {
  QP_ASSERT_OK(quillpost_store::testing::raw_sql(db).execute("INSERT INTO t(b) VALUES(?1)", BlobParam{}));
  EXPECT_EQ(testing::text(db, "SELECT typeof(b) FROM t"), "blob");
}

TEST_F(DatabaseTest, ColumnConversionsAreStrict) {
  testing::exec(db, "INSERT INTO t(i,s) VALUES (NULL,'12')");
  auto stmt = quillpost_store::testing::raw_sql(db).prepare("SELECT i,s FROM t");
  ASSERT_TRUE(stmt->step().value());
  // NULL is not an integer, text is not an integer; the optional form reads NULL as none.
  EXPECT_EQ(stmt->get<std::int64_t>(0).error().sql_error()->condition, SqlCondition::ColumnConversion);
  EXPECT_EQ(stmt->get<std::int64_t>(1).error().sql_error()->condition, SqlCondition::ColumnConversion);
  EXPECT_EQ(stmt->get<std::optional<std::int64_t>>(0).value(), std::nullopt);
  EXPECT_EQ(stmt->get<std::string>("missing").error().sql_error()->condition, SqlCondition::ColumnConversion);
}

TEST_F(DatabaseTest, BindingConditionsAreReported) {
  auto wrong_count = quillpost_store::testing::raw_sql(db).execute("INSERT INTO t(i) VALUES(?1)", 1, 2);
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_EQ(wrong_count.error().sql_error()->condition, SqlCondition::ParameterCount);

  auto no_row = quillpost_store::testing::raw_sql(db).query_value<std::int64_t>("SELECT i FROM t");
  ASSERT_FALSE(no_row.has_value());
  EXPECT_EQ(no_row.error().sql_error()->condition, SqlCondition::NoRows);
  EXPECT_EQ(quillpost_store::testing::raw_sql(db).query_optional<std::int64_t>("SELECT i FROM t").value(),
            std::nullopt);

  auto two = quillpost_store::testing::raw_sql(db).prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().sql_error()->condition, SqlCondition::InvalidQuery);

  testing::exec(db, "INSERT INTO t(i) VALUES (5000000000)");
  auto stmt = quillpost_store::testing::raw_sql(db).prepare("SELECT i FROM t");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->get<int>(0).error().sql_error()->condition, SqlCondition::IntegerOutOfRange);
}

TEST_F(DatabaseTest, SqliteErrorsKeepTheirCodes) {
  auto bad = quillpost_store::testing::raw_sql(db).execute_batch("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().sql_error()->code, 1);  // SQLITE_ERROR
  ASSERT_TRUE(bad.error().sql_error()->message.has_value());
  EXPECT_NE(bad.error().sql_error()->message->find("nowhere"), std::string::npos);
}

}  // namespace
}  // namespace quillpost_store
