#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::testing {

/// A fresh directory under the system temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Opens a prepared connection (busy handler, WAL, foreign keys) to `path`.
Database open_prepared(const std::filesystem::path& path);

/// The value of a one-integer query, failing the test on error.
std::int64_t scalar(Database& db, const std::string& sql);

/// The text of a one-text query, failing the test on error.
std::string text(Database& db, const std::string& sql);

/// Runs a batch, failing the test on error.
void exec(Database& db, const std::string& sql);

/// The plan SQLite picks for `sql`, one detail line per step, joined with "; ".
std::string query_plan(Database& db, const std::string& sql);

/// While it lives, every connection opened afterwards goes through a file layer that counts the
/// requests to wait for the disk (sync calls) on write-ahead logs, passing everything on to SQLite's
/// own; connections opened before it keep theirs. One at a time.
class SyncCounter {
 public:
  SyncCounter();
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;
  /// Sync calls on write-ahead logs since the counter began or was reset.
  [[nodiscard]] int log_syncs() const;
  void reset();
};

}  // namespace quillpost_store::testing

#define QP_ASSERT_OK(expr)                                                    \
  do {                                                                        \
    auto&& qp_result_ = (expr);                                               \
    ASSERT_TRUE(qp_result_.has_value()) << qp_result_.error().debug_string(); \
  } while (0)

namespace quillpost_store::testing {

/// A prepared database at `path` created by the version-1 script and carried to `version`.
Database database_at_version(const std::filesystem::path& path, int version);

/// A prepared database at `path` with the schema an earlier build of this program left at `version` (28 to
/// 35): the message list's indexes (28 to 30), the accounts table without its fixed kinds and a table of
/// kinds with two triggers (31 to 33, the fixed kinds back from 34), a column of search terms (32 on).
/// Rows that the state rewrites of 33 and 35 would have changed are the caller's to write.
Database database_of_later_build(const std::filesystem::path& path, int version);

/// Names of the tables, indexes and triggers of a database, as "type:name" sorted.
std::vector<std::string> schema_objects(Database& db);

/// Column names of a table in order.
std::vector<std::string> columns_of(Database& db, const std::string& table);

}  // namespace quillpost_store::testing
