#include "test_support.hpp"

#include <atomic>
#include <random>

#include <unistd.h>

#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  path_ =
      std::filesystem::temp_directory_path() / ("qp-store-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

Database open_prepared(const std::filesystem::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.has_value()) << db.error().debug_string();
  auto prepared = init_connection(*db);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return std::move(*db);
}

std::int64_t scalar(Database& db, const std::string& sql) {
  auto value = quillpost_store::testing::raw_sql(db).query_value<std::int64_t>(sql);
  EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().debug_string();
  return value.value_or(-1);
}

std::string text(Database& db, const std::string& sql) {
  auto value = quillpost_store::testing::raw_sql(db).query_value<std::string>(sql);
  EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().debug_string();
  return value.value_or("");
}

void exec(Database& db, const std::string& sql) {
  auto done = quillpost_store::testing::raw_sql(db).execute_batch(sql);
  EXPECT_TRUE(done.has_value()) << sql << ": " << done.error().debug_string();
}

std::string query_plan(Database& db, const std::string& sql) {
  std::string out;
  auto stmt = quillpost_store::testing::raw_sql(db).prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt.has_value());
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) break;
    auto detail = stmt->get<std::string>(3);
    if (!out.empty()) out.append("; ");
    out.append(detail.value_or("?"));
  }
  return out;
}

}  // namespace quillpost_store::testing

#include "quillpost_store/parts/migrations.hpp"

namespace quillpost_store::testing {

Database database_at_version(const std::filesystem::path& path, int version) {
  Database db = open_prepared(path);
  auto created = create_schema_v1(db);
  EXPECT_TRUE(created.has_value()) << created.error().debug_string();
  auto migrated = migrate_schema(db, 1, version);
  EXPECT_TRUE(migrated.has_value()) << migrated.error().debug_string();
  return db;
}

std::vector<std::string> schema_objects(Database& db) {
  std::vector<std::string> out;
  auto stmt = quillpost_store::testing::raw_sql(db).prepare(
      "SELECT type||':'||name FROM sqlite_master WHERE type IN ('table','index','trigger') AND "
      "name NOT LIKE 'sqlite_%' AND name NOT IN "
      "('messages_fts_data','messages_fts_idx','messages_fts_docsize','messages_fts_config') ORDER BY 1");
  EXPECT_TRUE(stmt.has_value());
  while (stmt->step().value_or(false)) out.push_back(stmt->get<std::string>(0).value());
  return out;
}

std::vector<std::string> columns_of(Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt =
      quillpost_store::testing::raw_sql(db).prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_all(table).has_value());
  while (stmt->step().value_or(false)) out.push_back(stmt->get<std::string>(0).value());
  return out;
}

}  // namespace quillpost_store::testing
