/*
 * Gives read access to the payload of a StoreError and turns it into text. The accessors look for
 * one alternative, or a few related ones, in the stored variant and answer null or an empty view
 * when the error is of another kind. debug_string visits the same variant and puts the kind's name
 * in front of whatever detail that alternative carries.
 */
#include "quillpost_store/store_error.hpp"

#include <sqlite3.h>

#include <array>
#include <type_traits>

namespace quillpost_store {

namespace {

std::string_view condition_name(SqlCondition condition) {
  switch (condition) {
    case SqlCondition::Sqlite:
      return "Sqlite";
    case SqlCondition::NoRows:
      return "NoRows";
    case SqlCondition::TooManyRows:
      return "TooManyRows";
    case SqlCondition::IntegerOutOfRange:
      return "IntegerOutOfRange";
    case SqlCondition::ParameterCount:
      return "ParameterCount";
    case SqlCondition::InvalidQuery:
      return "InvalidQuery";
    case SqlCondition::ColumnConversion:
      return "ColumnConversion";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "Unknown";
}

std::string pool_text(const PoolError& error) {
  return error.last_failure ? "\"" + *error.last_failure + "\"" : std::string("None");
}

}  // namespace

std::string_view store_error_kind_name(StoreErrorKind kind) {
  // The kind's number is the index, so the order here must follow StoreErrorKind: number 3 gives
  // "PoolTimeout". A kind numbered 12 or higher gives "Unknown" until the table grows.
  static constexpr std::array<std::string_view, 12> names{"Sql",  "Io",       "Pool",       "PoolTimeout",
                                                          "Json", "NotFound", "Forbidden",  "Unsupported",
                                                          "Busy", "Conflict", "CacheLimit", "Invalid"};
  auto index = static_cast<std::size_t>(kind);
  return index < names.size() ? names[index] : std::string_view("Unknown");
}

// An empty result means that the kind has no message of this sort, not that nothing failed; the
// text of an Sql error is reached through sql_error.
std::string_view StoreError::message() const {
  if (auto* v = std::get_if<Unsupported>(&value_)) return v->message;
  if (auto* v = std::get_if<Conflict>(&value_)) return v->message;
  if (auto* v = std::get_if<Invalid>(&value_)) return v->message;
  return {};
}

// The pointer leads into this object's variant, so it must not outlive the error.
const SqlError* StoreError::sql_error() const {
  auto* v = std::get_if<Sql>(&value_);
  return v ? &v->error : nullptr;
}

bool StoreError::is_database_busy() const {
  const auto* sql = sql_error();
  // The test reads the primary code; an extended code such as SQLITE_BUSY_SNAPSHOT in
  // extended_code plays no part.
  return sql != nullptr && sql->condition == SqlCondition::Sqlite && sql->code == SQLITE_BUSY;
}

const PoolError* StoreError::pool_error() const {
  if (auto* v = std::get_if<Pool>(&value_)) return &v->error;
  if (auto* v = std::get_if<PoolTimeout>(&value_)) return &v->error;
  return nullptr;
}

const std::error_code* StoreError::io_error() const {
  auto* v = std::get_if<Io>(&value_);
  return v ? &v->error : nullptr;
}

std::string StoreError::debug_string() const {
  std::string name(store_error_kind_name(kind()));
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Sql>) {
          std::string out = name + "(" + std::string(condition_name(v.error.condition)) +
                            " code=" + std::to_string(v.error.code) +
                            " extended=" + std::to_string(v.error.extended_code);
          if (v.error.message) out += " \"" + *v.error.message + "\"";
          return out + ")";
        } else if constexpr (std::is_same_v<T, Io>) {
          return name + "(" + v.error.message() + ")";
        } else if constexpr (std::is_same_v<T, Pool> || std::is_same_v<T, PoolTimeout>) {
          return name + "(" + pool_text(v.error) + ")";
        } else if constexpr (std::is_same_v<T, Json>) {
          return name + "(" + v.error.message + ")";
        } else if constexpr (std::is_same_v<T, Unsupported> || std::is_same_v<T, Conflict> ||
                             std::is_same_v<T, Invalid>) {
          return name + "(\"" + std::string(v.message) + "\")";
        } else if constexpr (std::is_same_v<T, CacheLimit>) {
          return "CacheLimit { limit: " + std::to_string(v.limit) + " }";
        } else {
          // Alternatives without a branch above, NotFound for one, print as their bare name.
          return name;
        }
      },
      value_);
}

}  // namespace quillpost_store
