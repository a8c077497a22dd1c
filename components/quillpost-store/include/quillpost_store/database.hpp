#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "quillpost_store/statement.hpp"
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

  /// Runs a batch of statements separated by semicolons; stops at the first failure.
  std::expected<void, StoreError> execute_batch(std::string_view sql);

  /// Compiles exactly one statement.
  std::expected<Statement, StoreError> prepare(std::string_view sql);

  /// Compiles, binds `args` to ?1.. and runs one statement; returns the changed-row count.
  template <class... Args>
  std::expected<int, StoreError> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    return stmt->run();
  }

  /// First column of the first row; no row is `Sql` with `NoRows`.
  template <class T, class... Args>
  std::expected<T, StoreError> query_value(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_rows_error());
    return stmt->template get<T>(0);
  }

  /// First column of the first row, or none when the query returns no row.
  template <class T, class... Args>
  std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>{};
    auto value = stmt->template get<T>(0);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>{std::move(*value)};
  }

  /// First column of every row, in the order the query returns them.
  template <class T, class... Args>
  std::expected<std::vector<T>, StoreError> query_column(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    std::vector<T> values;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return values;
      auto value = stmt->template get<T>(0);
      if (!value) return std::unexpected(value.error());
      values.push_back(std::move(*value));
    }
  }

  /// False while an explicit transaction is open.
  [[nodiscard]] bool is_autocommit() const;
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] int changes() const;

  /// The current error of this connection as a store error, for result code `rc`.
  [[nodiscard]] StoreError error_from(int rc) const;
  [[nodiscard]] static StoreError no_rows_error();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace quillpost_store
