#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"

struct sqlite3;

namespace quillpost_store {

/// One SQLite connection, closed on destruction. A connection is used by one thread at a
/// time; every failure comes back as `StoreError::Sql` with SQLite's codes intact.
class Database {
 public:
  /// Read-write, create when missing, URI file names, no per-connection mutex.
  static int default_open_flags();

  /// Opens `path` with `flags` (see `default_open_flags`).
  static std::expected<Database, StoreError> open(const std::filesystem::path& path, int flags);
  static std::expected<Database, StoreError> open(const std::filesystem::path& path) {
    return open(path, default_open_flags());
  }

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const { return db_; }

  /// False while an explicit transaction is open.
  [[nodiscard]] bool is_autocommit() const;
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] int changes() const;

  /// The current error of this connection as a store error, for result code `rc`.
  [[nodiscard]] StoreError error_from(int rc) const;
  [[nodiscard]] static StoreError no_rows_error();

 private:
  // Statement texts are the store's business: its operations and test fixtures reach them through
  // `RawSql`.
  friend class RawSql;

  /// Runs a batch of statements separated by semicolons; stops at the first failure.
  std::expected<void, StoreError> execute_batch(std::string_view sql);

  /// Compiles exactly one statement. A connection keeps the statements it compiled on a shelf, up to a
  /// bound, and lends one out again for the same text while no other user holds it: the store asks the
  /// same few questions over and over (once per folder of a pass, once per checkout of a connection),
  /// and compiling the text again costs more than answering it. A lent statement goes back reset, with
  /// its parameters cleared, so none keeps a read open once its user is done.
  std::expected<Statement, StoreError> prepare(std::string_view sql);

  /// Compiles, binds `args` to ?1.. and runs one statement; returns the changed-row count.
  template <class... Args>
  std::expected<int, StoreError> execute(std::string_view sql, const Args&... args) {
    auto stmt = QP_TRY(prepare(sql));
    QP_CHECK(stmt.bind_all(args...));
    return stmt.run();
  }

  /// First column of the first row; no row is `Sql` with `NoRows`.
  template <class T, class... Args>
  std::expected<T, StoreError> query_value(std::string_view sql, const Args&... args) {
    auto stmt = QP_TRY(prepare(sql));
    QP_CHECK(stmt.bind_all(args...));
    auto row = QP_TRY(stmt.step());
    if (!row) return std::unexpected(no_rows_error());
    return stmt.template get<T>(0);
  }

  /// First column of the first row, or none when the query returns no row.
  template <class T, class... Args>
  std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql, const Args&... args) {
    auto stmt = QP_TRY(prepare(sql));
    QP_CHECK(stmt.bind_all(args...));
    auto row = QP_TRY(stmt.step());
    if (!row) return std::optional<T>{};
    auto value = QP_TRY(stmt.template get<T>(0));
    return std::optional<T>{std::move(value)};
  }

  /// First column of every row, in the order the query returns them.
  template <class T, class... Args>
  std::expected<std::vector<T>, StoreError> query_column(std::string_view sql, const Args&... args) {
    auto stmt = QP_TRY(prepare(sql));
    QP_CHECK(stmt.bind_all(args...));
    std::vector<T> values;
    for (;;) {
      auto row = QP_TRY(stmt.step());
      if (!row) return values;
      values.push_back(QP_TRY(stmt.template get<T>(0)));
    }
  }

  explicit Database(sqlite3* db);
  // The shelf is emptied before the connection is closed.
  void close() noexcept;
  // `statement`, compiled from the shelf's `kept`, marked as lent from this connection's shelf.
  Statement lent(Statement statement, ShelvedStatement* kept) const;

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementShelf> shelf_;
};

namespace testing {
struct RawSqlAccess;
}

/// The statement-text members of a connection. The store's own operations open it with
/// `raw_sql(db)` (declared in its sources); test fixtures with `quillpost_store::testing::raw_sql(db)`
/// from the store's test support. Everything else asks the store for a named operation.
class RawSql {
 public:
  std::expected<void, StoreError> execute_batch(std::string_view sql) { return db_.execute_batch(sql); }
  std::expected<Statement, StoreError> prepare(std::string_view sql) { return db_.prepare(sql); }
  template <class... Args>
  std::expected<int, StoreError> execute(std::string_view sql, const Args&... args) {
    return db_.execute(sql, args...);
  }
  template <class T, class... Args>
  std::expected<T, StoreError> query_value(std::string_view sql, const Args&... args) {
    return db_.template query_value<T>(sql, args...);
  }
  template <class T, class... Args>
  std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql, const Args&... args) {
    return db_.template query_optional<T>(sql, args...);
  }
  template <class T, class... Args>
  std::expected<std::vector<T>, StoreError> query_column(std::string_view sql, const Args&... args) {
    return db_.template query_column<T>(sql, args...);
  }

 private:
  explicit RawSql(Database& db) : db_(db) {}
  friend RawSql raw_sql(Database& db);
  friend struct testing::RawSqlAccess;
  Database& db_;
};

}  // namespace quillpost_store
