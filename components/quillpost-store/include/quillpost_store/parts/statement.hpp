#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillpost_store {

class StatementShelf;
struct ShelvedStatement;

/// Bytes bound as a BLOB parameter (a view; the bytes must outlive the step).
struct BlobParam {
  std::span<const std::uint8_t> bytes;
};

/// A NULL parameter.
struct NullParam {};

/// Storage class of a column value in the current row.
enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

/// One compiled SQLite statement, finalized on destruction, or reset and put back on its connection's
/// shelf when it came from there (see `Database::prepare`). Parameters are bound by
/// position (?1, ?2 ...); columns are read with strict storage-class checks, so a column of
/// the wrong class or an unexpected NULL is a `ColumnConversion` error rather than a guess.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] int parameter_count() const;

  std::expected<void, StoreError> bind(int index, std::int64_t value);
  std::expected<void, StoreError> bind(int index, int value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  std::expected<void, StoreError> bind(int index, std::uint32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  std::expected<void, StoreError> bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  std::expected<void, StoreError> bind(int index, double value);
  std::expected<void, StoreError> bind(int index, std::string_view text);
  std::expected<void, StoreError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, StoreError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, StoreError> bind(int index, BlobParam blob);
  std::expected<void, StoreError> bind(int index, NullParam);
  template <class T>
  std::expected<void, StoreError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, NullParam{});
    return bind(index, *value);
  }

  /// Binds every argument in order (?1 = first) after checking that the statement takes
  /// exactly that many parameters.
  template <class... Args>
  std::expected<void, StoreError> bind_all(const Args&... args) {
    if (parameter_count() != static_cast<int>(sizeof...(Args))) {
      return std::unexpected(parameter_count_error());
    }
    std::expected<void, StoreError> result;
    int index = 0;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  /// Steps once: true when a row is available, false when the statement is done.
  std::expected<bool, StoreError> step();
  /// Steps until done and returns the number of rows changed by the last step.
  std::expected<int, StoreError> run();
  void reset();

  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string_view column_name(int column) const;
  /// Index of the column of that name in the result, or a `ColumnConversion` error.
  [[nodiscard]] std::expected<int, StoreError> column_index(std::string_view name) const;
  [[nodiscard]] ColumnType column_type(int column) const;

  [[nodiscard]] std::expected<std::int64_t, StoreError> column_int64(int column) const;
  [[nodiscard]] std::expected<double, StoreError> column_double(int column) const;
  [[nodiscard]] std::expected<std::string, StoreError> column_text(int column) const;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, StoreError> column_blob(int column) const;
  [[nodiscard]] bool column_is_null(int column) const;

  /// Typed read: std::int64_t, int, bool, double, std::string, std::vector<std::uint8_t>, or
  /// std::optional of one of them (NULL reads as none).
  template <class T>
  [[nodiscard]] std::expected<T, StoreError> get(int column) const;

  template <class T>
  [[nodiscard]] std::expected<T, StoreError> get(std::string_view name) const {
    auto index = QP_TRY(column_index(name));
    return get<T>(index);
  }

  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;

  // Finalizes the statement, or resets it and puts it back on the shelf it was lent from.
  void release() noexcept;

  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  [[nodiscard]] StoreError error_from(int rc) const;
  [[nodiscard]] static StoreError parameter_count_error();
  [[nodiscard]] static StoreError conversion_error(int column, std::string_view wanted);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set while the statement is lent from its connection's shelf.
  std::shared_ptr<StatementShelf> shelf_;
  ShelvedStatement* shelved_ = nullptr;
  // The column names `column_index` searches, copied for the preparation counted in
  // `names_checked_for_`, and where it looks first: the column after the one it found last, when no
  // two columns share a name.
  mutable std::vector<std::string> names_;
  mutable int next_column_ = 0;
  mutable int names_checked_for_ = -1;
  mutable bool names_unique_ = false;
};

template <class T>
std::expected<T, StoreError> Statement::get(int column) const {
  if constexpr (IsOptional<T>::value) {
    if (column_is_null(column)) return T{};
    auto inner = QP_TRY(get<typename T::value_type>(column));
    return T{std::move(inner)};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return column_int64(column);
  } else if constexpr (std::is_same_v<T, int>) {
    auto v = QP_TRY(column_int64(column));
    if (v < INT32_MIN || v > INT32_MAX) {
      return std::unexpected(
          StoreError::sql(SqlError{SqlCondition::IntegerOutOfRange, 0, 0, "integer out of range"}));
    }
    return static_cast<int>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = QP_TRY(column_int64(column));
    return v != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return column_double(column);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(column);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return column_blob(column);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace quillpost_store
