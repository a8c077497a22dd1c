#pragma once
// The store's own helpers that run a statement given as SQL text: one row, one value, one mapped record
// or one write, with the values bound to ?1, ?2 ... after checking their number. Only the store's sources
// use them; every other component asks the store through its named operations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace lookup_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

StoreError out_of_range(int column, std::int64_t value);

template <class T>
std::expected<T, StoreError> read_result(const Statement& row, int column) {
  if constexpr (IsOptional<T>::value) {
    if (row.column_is_null(column)) return T{};
    auto inner = QP_TRY(read_result<typename T::value_type>(row, column));
    return T{std::move(inner)};
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) {
    auto value = QP_TRY(row.column_int64(column));
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
      return std::unexpected(out_of_range(column, value));
    }
    return static_cast<T>(value);
  } else {
    return row.get<T>(column);
  }
}

inline std::expected<void, StoreError> bind_value(Statement& stmt, int index, const Bytes& bytes) {
  return stmt.bind(index, BlobParam{bytes});
}
template <class T>
std::expected<void, StoreError> bind_value(Statement& stmt, int index, const T& value) {
  return stmt.bind(index, value);
}

template <class... Args>
std::expected<Statement, StoreError> prepared(Database& db, std::string_view sql, const Args&... args) {
  auto stmt = QP_TRY(raw_sql(db).prepare(sql));
  if (stmt.parameter_count() != static_cast<int>(sizeof...(Args))) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::ParameterCount, 0, 0,
                                 "statement takes " + std::to_string(stmt.parameter_count()) + " values, " +
                                     std::to_string(sizeof...(Args)) + " given"}));
  }
  std::expected<void, StoreError> bound;
  int index = 0;
  ((bound = bound ? bind_value(stmt, ++index, args) : bound), ...);
  QP_CHECK(std::move(bound));
  return stmt;
}

}  // namespace lookup_detail

/// The first row of `sql`, its columns read as `Ts...` (std::int64_t, bool, std::uint16_t,
/// std::uint32_t, std::string, Bytes, or std::optional of them). Errors: `Sql` (compile,
/// parameter count, bind, step, `NoRows`, column conversions).
template <class... Ts, class... Args>
std::expected<std::tuple<Ts...>, StoreError> lookup_row(Database& db, std::string_view sql,
                                                        const Args&... args) {
  auto stmt = QP_TRY(lookup_detail::prepared(db, sql, args...));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  std::tuple<std::expected<Ts, StoreError>...> read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<std::expected<Ts, StoreError>...>{lookup_detail::read_result<Ts>(stmt, I)...};
  }
  (std::index_sequence_for<Ts...>{});
  std::optional<StoreError> failure;
  std::apply([&](auto&... r) { ((!failure && !r ? (failure = r.error(), 0) : 0), ...); }, read);
  if (failure) return std::unexpected(*failure);
  return std::apply([](auto&... r) { return std::tuple<Ts...>{std::move(*r)...}; }, read);
}

/// The first column of the first row of `sql`, read as `T`. Errors: as `lookup_row`.
template <class T, class... Args>
std::expected<T, StoreError> lookup_value(Database& db, std::string_view sql, const Args&... args) {
  auto row = QP_TRY(lookup_row<T>(db, sql, args...));
  return std::move(std::get<0>(row));
}

/// The first row of `sql` handed to a whole-row mapper (`mapper(const Statement&)` returning
/// `std::expected<R, StoreError>`). Errors: as `lookup_row`, and the mapper's.
template <class Mapper, class... Args>
auto query_record(Database& db, std::string_view sql, Mapper&& mapper, const Args&... args)
    -> std::invoke_result_t<Mapper&, const Statement&> {
  auto stmt = QP_TRY(lookup_detail::prepared(db, sql, args...));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  return mapper(stmt);
}

/// Runs one UPDATE and answers the number of rows it changed (0 is a success).
template <class... Args>
std::expected<std::int64_t, StoreError> run_update(Database& db, std::string_view sql, const Args&... args) {
  auto stmt = QP_TRY(lookup_detail::prepared(db, sql, args...));
  QP_CHECK(stmt.step());
  return static_cast<std::int64_t>(db.changes());
}

}  // namespace quillpost_store
