#include <gtest/gtest.h>

#include <sqlite3.h>

#include "id_set_internal.hpp"
#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/connection_setup.hpp"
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

TEST_F(DatabaseTest, AColumnNameReadsTheFirstColumnOfThatNameInAnyOrderOfReading) {
  testing::exec(db, "CREATE TABLE v(x INTEGER, y INTEGER)");
  testing::exec(db, "CREATE TABLE w(z INTEGER)");
  testing::exec(db, "INSERT INTO v VALUES (1, 2)");
  testing::exec(db, "INSERT INTO w VALUES (3)");
  auto read = [](Statement& stmt, const std::vector<std::string>& names) {
    std::vector<std::int64_t> values;
    for (const std::string& name : names) values.push_back(stmt.get<std::int64_t>(name).value());
    return values;
  };
  {
    auto stmt = quillpost_store::testing::raw_sql(db).prepare("SELECT 1 AS a, 2 AS b, 3 AS c");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(read(*stmt, {"a", "b", "c", "b", "a", "c", "c"}),
              (std::vector<std::int64_t>{1, 2, 3, 2, 1, 3, 3}));
    EXPECT_FALSE(stmt->get<std::int64_t>("d").has_value());
    EXPECT_EQ(read(*stmt, {"b"}), (std::vector<std::int64_t>{2}));
  }
  {
    // Two columns of one name: the name is the first of them, whatever was read before.
    auto stmt = quillpost_store::testing::raw_sql(db).prepare("SELECT 1 AS x, 2 AS y, 3 AS x");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(read(*stmt, {"y", "x", "x"}), (std::vector<std::int64_t>{2, 1, 1}));
  }
  {
    // A schema change makes SQLite prepare the statement again, and `*` then takes a second x.
    auto stmt = quillpost_store::testing::raw_sql(db).prepare("SELECT * FROM v, w");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(read(*stmt, {"y", "x", "z"}), (std::vector<std::int64_t>{2, 1, 3}));
    stmt->reset();
    testing::exec(db, "ALTER TABLE w ADD COLUMN x INTEGER DEFAULT 9");
    ASSERT_TRUE(stmt->step().value());
    ASSERT_EQ(stmt->column_count(), 4);
    EXPECT_EQ(read(*stmt, {"y", "x", "z", "y", "x"}), (std::vector<std::int64_t>{2, 1, 3, 2, 1}));
    // A moved statement reads as the one it was.
    Statement moved = std::move(*stmt);
    EXPECT_EQ(read(moved, {"z", "x"}), (std::vector<std::int64_t>{3, 1}));
  }
  // A statement that holds nothing has no columns.
  const Statement none;
  EXPECT_FALSE(none.get<std::int64_t>("x").has_value());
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

// A set of ids reaches "quillpost_id_in" only bound as a set: every connection knows the function,
// which answers for the ids of the set given in any spread, and a number, a text, a blob or NULL
// in its place, as a statement or a file could hold, matches nothing. A view or a trigger stored in
// the file cannot call it at all.
TEST_F(DatabaseTest, AnIdSetIsTestedInSqlOnlyWhenBoundAsOne) {
  const std::vector<std::int64_t> dense{3, 4, 5, 64, 65, 66, 127, 128, 200};
  const std::vector<std::int64_t> sparse{-5, 7, 1'000'000, 9'000'000'000};
  for (const auto* ids : {&dense, &sparse}) {
    const IdSet set(*ids);
    auto stmt = quillpost_store::testing::raw_sql(db).prepare(
        "WITH RECURSIVE n(v) AS (VALUES(-10) UNION ALL SELECT v+1 FROM n WHERE v<300), "
        "far(v) AS (VALUES(1000000),(9000000000),(999999)) "
        "SELECT v FROM n WHERE quillpost_id_in(?1,v) UNION ALL SELECT v FROM far WHERE "
        "quillpost_id_in(?1,v)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().debug_string();
    QP_ASSERT_OK(bind_id_set(*stmt, 1, set));
    std::vector<std::int64_t> found;
    while (stmt->step().value()) found.push_back(stmt->get<std::int64_t>(0).value());
    EXPECT_EQ(found, *ids);
  }
  for (const char* other : {"5", "'5'", "x'05'", "NULL"}) {
    SCOPED_TRACE(other);
    auto value = quillpost_store::testing::raw_sql(db).query_value<std::int64_t>(
        std::string("SELECT quillpost_id_in(") + other + ",5)");
    ASSERT_TRUE(value.has_value()) << value.error().debug_string();
    EXPECT_EQ(*value, 0);
  }
  testing::exec(db, "CREATE VIEW stored AS SELECT quillpost_id_in(NULL,1) AS found");
  auto stored = quillpost_store::testing::raw_sql(db).query_value<std::int64_t>("SELECT found FROM stored");
  ASSERT_FALSE(stored.has_value());
  ASSERT_TRUE(stored.error().sql_error()->message.has_value());
  EXPECT_NE(stored.error().sql_error()->message->find("unsafe use of quillpost_id_in"), std::string::npos)
      << *stored.error().sql_error()->message;
}

// "quillpost_collect_ids" gathers the ids of a statement's rows into the collector bound to it. One that
// reads only dense ids gives up once the ids gathered hold fewer than half of those they span, past
// the span it was given, and ends the statement there with an error it marks as its own; below that
// span, and without the mark, it gathers every id. Unbound, it fails the statement; like
// "quillpost_id_in" it cannot be called from a view stored in the file.
TEST_F(DatabaseTest, IdsAreCollectedInSqlAndADenseOnlyCollectionGivesUpOnSparseIds) {
  struct Case {
    const char* name;
    std::int64_t step;  // the ids are 1, 1+step, 1+2*step, ... up to `last`
    std::int64_t last;
    bool dense_only;
    bool gives_up;
  };
  const Case cases[] = {
      {"every id", 1, 20000, true, false},
      {"every other id", 2, 20000, true, false},
      {"every third id", 3, 20000, true, true},
      {"every third id, all wanted", 3, 20000, false, false},
      {"a few ids within the span", 400, 1000, true, false},
      {"every hundredth id", 100, 20000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdCollector collector;
    collector.dense_only = c.dense_only;
    collector.span = 1024;
    auto stmt = quillpost_store::testing::raw_sql(db).prepare(
        "WITH RECURSIVE n(v) AS (VALUES(1) UNION ALL SELECT v+?2 FROM n WHERE v+?2<=?3) "
        "SELECT quillpost_collect_ids(?1,v) FROM n");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().debug_string();
    QP_ASSERT_OK(bind_id_collector(*stmt, 1, collector));
    QP_ASSERT_OK(stmt->bind(2, c.step));
    QP_ASSERT_OK(stmt->bind(3, c.last));
    auto stepped = stmt->step();
    EXPECT_EQ(collector.gave_up, c.gives_up);
    if (c.gives_up) {
      ASSERT_FALSE(stepped.has_value());
      // It stops soon after the span: the ids past it are never read.
      EXPECT_LE(collector.ids.size(), 1024U / static_cast<std::size_t>(c.step) + 2);
      continue;
    }
    ASSERT_TRUE(stepped.has_value()) << stepped.error().debug_string();
    std::vector<std::int64_t> expected;
    for (std::int64_t v = 1; v <= c.last; v += c.step) expected.push_back(v);
    EXPECT_EQ(collector.ids, expected);
  }
  auto unbound =
      quillpost_store::testing::raw_sql(db).query_value<std::int64_t>("SELECT quillpost_collect_ids(NULL,1)");
  ASSERT_FALSE(unbound.has_value());
  testing::exec(db, "CREATE VIEW stored_ids AS SELECT quillpost_collect_ids(NULL,1) AS ids");
  auto stored = quillpost_store::testing::raw_sql(db).query_value<std::int64_t>("SELECT ids FROM stored_ids");
  ASSERT_FALSE(stored.has_value());
  ASSERT_TRUE(stored.error().sql_error()->message.has_value());
  EXPECT_NE(stored.error().sql_error()->message->find("unsafe use of quillpost_collect_ids"),
            std::string::npos)
      << *stored.error().sql_error()->message;
}

// A statement that may have to be undone alone (it fires a trigger and checks a foreign key) keeps the
// old pages it changes in a journal of its own, in memory up to a size and in a file beyond it. Rows of
// several MB, rewritten inside a transaction, take that journal well past the size: the statement
// still succeeds, and undoing the transaction gives the rows back as they were.
TEST_F(DatabaseTest, AStatementWhoseUndoJournalOutgrowsMemoryStillCommitsAndRollsBack) {
  testing::exec(db,
                "CREATE TABLE parent(id INTEGER PRIMARY KEY); INSERT INTO parent VALUES(1);"
                "CREATE TABLE big(id INTEGER PRIMARY KEY, p INTEGER REFERENCES parent(id), x BLOB);"
                "CREATE TRIGGER big_update BEFORE UPDATE OF x ON big BEGIN SELECT 1; END;"
                "INSERT INTO big VALUES(1,1,randomblob(3000000)),(2,1,randomblob(3000000));");
  const std::string rows = "SELECT group_concat(length(x) || ':' || hex(substr(x,1,16))) FROM big";
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(end);
    const auto before = testing::text(db, rows);
    testing::exec(db, "BEGIN; INSERT INTO big VALUES(3,1,'a');");
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(db).execute(
        "UPDATE big SET x=randomblob(6000000), p=1 WHERE id IN (1,2)"));
    testing::exec(db, end);
    if (std::string_view(end) == "ROLLBACK") {
      EXPECT_EQ(testing::text(db, rows), before);
      EXPECT_EQ(testing::scalar(db, "SELECT count(*) FROM big"), 2);
    } else {
      EXPECT_EQ(testing::scalar(db, "SELECT sum(length(x)) FROM big WHERE id IN (1,2)"), 12000000);
      testing::exec(db, "DELETE FROM big WHERE id=3");
    }
  }
}

// The statements a connection keeps from one transaction to the next, counted, and those of them that
// are still in the middle of a query.
struct KeptCount {
  int compiled = 0;
  int busy = 0;
};
KeptCount statements_of(Database& db) {
  KeptCount count;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(db.handle(), s)) {
    ++count.compiled;
    if (sqlite3_stmt_busy(s) != 0) ++count.busy;
  }
  return count;
}

// The bulk writers' statements are compiled once per connection, not once per transaction; a routine
// that runs the same statement inside a caller's loop over its rows gets one of its own, and a cache
// that ends leaves no statement holding a read open (which would keep the log from being copied back).
TEST_F(DatabaseTest, KeptStatementsAreReusedAcrossCachesButNeverSharedMidQuery) {
  testing::exec(db, "INSERT INTO t(i) VALUES(1),(2),(3)");
  const std::string_view rows = "SELECT i FROM t ORDER BY i";
  auto sum_all = [&](mail_internal::StatementCache& cache) {
    auto stmt = cache.get(rows);
    EXPECT_TRUE(stmt.has_value());
    std::int64_t sum = 0;
    while ((*stmt)->step().value_or(false)) sum += (*stmt)->get<std::int64_t>(0).value_or(-100);
    return sum;
  };
  std::vector<std::int64_t> seen;
  {
    mail_internal::StatementCache outer(db);
    auto stmt = outer.get(rows);
    ASSERT_TRUE(stmt.has_value());
    while (seen.size() < 10 && (*stmt)->step().value()) {
      seen.push_back((*stmt)->get<std::int64_t>(0).value());
      mail_internal::StatementCache inner(db);
      EXPECT_EQ(sum_all(inner), 6);
    }
    // Stopped after its first row and never reset: the cache's end resets it.
    auto again = outer.get(rows);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE((*again)->step().value());
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  const KeptCount after_first = statements_of(db);
  EXPECT_GT(after_first.compiled, 0);
  EXPECT_EQ(after_first.busy, 0);
  {
    mail_internal::StatementCache later(db);
    EXPECT_EQ(sum_all(later), 6);
  }
  const KeptCount after_second = statements_of(db);
  EXPECT_EQ(after_second.compiled, after_first.compiled);
  EXPECT_EQ(after_second.busy, 0);
}

// A connection keeps a bounded number of statements: texts built from varying input push out the ones
// given back longest ago, a text in use again stays, and every text still runs once the bound is
// reached, in a cache that holds all of them at once.
TEST_F(DatabaseTest, ACacheBeyondTheKeptBoundStillRunsItsStatements) {
  const std::string hot = "SELECT count(*) FROM t";
  constexpr int kTexts = 300;
  {
    mail_internal::StatementCache cache(db);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kTexts; ++i) {
        const std::string sql = "SELECT " + std::to_string(i);
        auto value = cache.query_optional<std::int64_t>(sql);
        ASSERT_TRUE(value.has_value()) << value.error().debug_string();
        EXPECT_EQ(value->value_or(-1), i);
      }
    }
  }
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_EQ(testing::raw_sql(db).query_value<std::int64_t>(hot).value(), 0);
    const std::string sql = "SELECT " + std::to_string(i) + " AS n";
    EXPECT_EQ(testing::raw_sql(db).query_value<std::int64_t>(sql).value(), i);
  }
  const KeptCount kept = statements_of(db);
  EXPECT_GT(kept.compiled, 0);
  EXPECT_LT(kept.compiled, kTexts);
  EXPECT_EQ(kept.busy, 0);
  // The text asked for between the others is the statement that answered all those times.
  auto stmt = testing::raw_sql(db).prepare(hot);
  ASSERT_TRUE(stmt.has_value());
  EXPECT_GE(sqlite3_stmt_status(stmt->handle(), SQLITE_STMTSTATUS_RUN, 0), kTexts);
}

// Making a connection a reader again, as each checkout from the pool does, keeps the statements it
// compiled: only a change of the setting makes SQLite compile them again.
TEST_F(DatabaseTest, SettingUpAReaderAgainKeepsItsCompiledStatements) {
  const std::string_view rows = "SELECT count(*) FROM t";
  auto recompiled = [&] {
    auto stmt = testing::raw_sql(db).prepare(rows);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return sqlite3_stmt_status(stmt->handle(), SQLITE_STMTSTATUS_REPREPARE, 0);
  };
  EXPECT_EQ(recompiled(), 0);
  QP_ASSERT_OK(set_query_only(db, true));
  const int after_change = recompiled();
  for (int checkout = 0; checkout < 3; ++checkout) QP_ASSERT_OK(set_query_only(db, true));
  EXPECT_EQ(recompiled(), after_change);
  EXPECT_FALSE(testing::raw_sql(db).execute("INSERT INTO t(i) VALUES(1)").has_value());
  QP_ASSERT_OK(set_query_only(db, false));
  QP_ASSERT_OK(testing::raw_sql(db).execute("INSERT INTO t(i) VALUES(1)"));
}

// A text asked for again gets the statement compiled for it before, given back reset and without the
// parameters its last user bound; two users of one text at once each get a statement of their own.
TEST_F(DatabaseTest, AStatementComesBackFromTheShelfResetAndWithoutItsParameters) {
  testing::exec(db, "INSERT INTO t(i) VALUES(1),(2),(3)");
  const std::string_view rows = "SELECT i FROM t WHERE i>=?1 ORDER BY i";
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = testing::raw_sql(db).prepare(rows);
    ASSERT_TRUE(stmt.has_value());
    first = stmt->handle();
    QP_ASSERT_OK(stmt->bind_all(std::int64_t{2}));
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->get<std::int64_t>(0).value(), 2);
    // Given back in the middle of its rows: no read stays open on the connection.
  }
  EXPECT_EQ(statements_of(db).busy, 0);
  testing::exec(db, "INSERT INTO t(i) VALUES(4)");

  auto again = testing::raw_sql(db).prepare(rows);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->handle(), first);
  // The parameter the last user bound is gone: NULL matches no row.
  EXPECT_FALSE(again->step().value());
  again->reset();
  QP_ASSERT_OK(again->bind_all(std::int64_t{3}));
  std::vector<std::int64_t> seen;
  while (again->step().value()) {
    seen.push_back(again->get<std::int64_t>(0).value());
    // The same text inside the loop over its rows: a statement of its own, which the loop survives.
    auto inner = testing::raw_sql(db).query_column<std::int64_t>(rows, std::int64_t{1});
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->size(), 4U);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 4}));
}

// A text the connection refuses is refused every time: it is never kept, so a second asking cannot
// pass over the checks the first one failed.
TEST_F(DatabaseTest, ARefusedTextIsRefusedAgain) {
  for (const std::string_view text : {"SELECT 1; SELECT 2", "SELECT nothing FROM nowhere", "  ;  "}) {
    SCOPED_TRACE(text);
    const int before = statements_of(db).compiled;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(testing::raw_sql(db).prepare(text).has_value());
    }
    EXPECT_EQ(statements_of(db).compiled, before);
  }
}

// A statement may outlive its connection's object, as SQLite lets it: it still runs, and ending it
// after the connection's end finalizes it.
TEST_F(DatabaseTest, AStatementOutlivesItsConnection) {
  testing::exec(db, "INSERT INTO t(i) VALUES(7)");
  auto stmt = testing::raw_sql(db).prepare("SELECT i FROM t");
  ASSERT_TRUE(stmt.has_value());
  auto kept = testing::raw_sql(db).prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(kept.has_value());
  kept = testing::raw_sql(db).prepare("SELECT s FROM t");
  ASSERT_TRUE(kept.has_value());
  db = Database();
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->get<std::int64_t>(0).value(), 7);
  kept = Statement();
}

}  // namespace
}  // namespace quillpost_store
