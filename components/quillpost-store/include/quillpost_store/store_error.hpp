#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quillpost_store {

/// What the SQLite binding reports: either a result code of SQLite itself or one of the
/// binding's own conditions.
enum class SqlCondition : std::uint8_t {
  Sqlite,             ///< SQLite returned an error code (see `code` / `extended_code`)
  NoRows,             ///< a query that needs a row returned none
  TooManyRows,        ///< a query that needs one row returned more
  IntegerOutOfRange,  ///< an integer column does not fit the requested type
  ParameterCount,     ///< the number of bound values does not match the statement
  InvalidQuery,       ///< the text holds no statement, or more than one where one is required
  ColumnConversion,   ///< a column has a storage class the caller cannot read
};

/// The SQLite binding's error, kept whole: result code, extended code and message.
struct SqlError {
  SqlCondition condition = SqlCondition::Sqlite;
  int code = 0;           ///< primary result code (extended & 0xff); 0 for binding conditions
  int extended_code = 0;  ///< extended result code
  std::optional<std::string> message;

  friend bool operator==(const SqlError&, const SqlError&) = default;
};

/// The connection pool's error: the text of its last failure to open a connection, if any.
struct PoolError {
  std::optional<std::string> last_failure;
  friend bool operator==(const PoolError&, const PoolError&) = default;
};

/// The JSON reader's or writer's error.
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

/// Variants of `StoreError`, in their fixed order.
enum class StoreErrorKind : std::uint8_t {
  Sql,
  Io,
  Pool,
  PoolTimeout,
  Json,
  NotFound,
  Forbidden,
  Unsupported,
  Busy,
  Conflict,
  CacheLimit,
  Invalid,
};

/// The error of every store operation. A plain value: it can be copied and moved between
/// threads. The messages of `Unsupported`, `Conflict` and `Invalid` are constant texts that
/// reach the interface unchanged; the factories take them as string literals.
class StoreError {
 public:
  struct Sql {
    SqlError error;
    friend bool operator==(const Sql&, const Sql&) = default;
  };
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Pool {
    PoolError error;
    friend bool operator==(const Pool&, const Pool&) = default;
  };
  struct PoolTimeout {
    PoolError error;
    friend bool operator==(const PoolTimeout&, const PoolTimeout&) = default;
  };
  struct Json {
    JsonError error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Forbidden {
    friend bool operator==(const Forbidden&, const Forbidden&) = default;
  };
  struct Unsupported {
    std::string_view message;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Busy {
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct Conflict {
    std::string_view message;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  struct CacheLimit {
    std::uint64_t limit = 0;
    friend bool operator==(const CacheLimit&, const CacheLimit&) = default;
  };
  struct Invalid {
    std::string_view message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  using Value = std::variant<Sql, Io, Pool, PoolTimeout, Json, NotFound, Forbidden, Unsupported, Busy,
                             Conflict, CacheLimit, Invalid>;

  StoreError(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static StoreError sql(SqlError error) { return StoreError(Value(Sql{std::move(error)})); }
  static StoreError io(std::error_code error) { return StoreError(Value(Io{error})); }
  static StoreError io_errno(int error_number) {
    return StoreError(Value(Io{std::error_code(error_number, std::generic_category())}));
  }
  static StoreError pool(PoolError error) { return StoreError(Value(Pool{std::move(error)})); }
  static StoreError pool_timeout(PoolError error) { return StoreError(Value(PoolTimeout{std::move(error)})); }
  static StoreError json(std::string message) {
    return StoreError(Value(Json{JsonError{std::move(message)}}));
  }
  static StoreError not_found() { return StoreError(Value(NotFound{})); }
  static StoreError forbidden() { return StoreError(Value(Forbidden{})); }
  static StoreError busy() { return StoreError(Value(Busy{})); }
  static StoreError cache_limit(std::uint64_t limit) { return StoreError(Value(CacheLimit{limit})); }
  /// The three message variants keep a view of the text; pass string literals only.
  template <std::size_t N>
  static StoreError unsupported(const char (&message)[N]) {
    return StoreError(Value(Unsupported{std::string_view(message, N - 1)}));
  }
  template <std::size_t N>
  static StoreError conflict(const char (&message)[N]) {
    return StoreError(Value(Conflict{std::string_view(message, N - 1)}));
  }
  template <std::size_t N>
  static StoreError invalid(const char (&message)[N]) {
    return StoreError(Value(Invalid{std::string_view(message, N - 1)}));
  }

  [[nodiscard]] StoreErrorKind kind() const { return static_cast<StoreErrorKind>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }

  /// The fixed message of `Unsupported`, `Conflict` and `Invalid`; empty for other variants.
  [[nodiscard]] std::string_view message() const;
  /// The SQLite error of `Sql`; null for other variants.
  [[nodiscard]] const SqlError* sql_error() const;
  /// True for an `Sql` error whose SQLite code is SQLITE_BUSY (another connection held the lock past
  /// the busy timeout), which a caller may retry.
  [[nodiscard]] bool is_database_busy() const;
  /// The pool error of `Pool` and `PoolTimeout`; null for other variants.
  [[nodiscard]] const PoolError* pool_error() const;
  /// The operating-system error of `Io`; null for other variants.
  [[nodiscard]] const std::error_code* io_error() const;

  /// Debugging form: the variant name and its payload in parentheses, for logs only.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  Value value_;
};

/// The name of a variant ("Sql", "Io", ...).
std::string_view store_error_kind_name(StoreErrorKind kind);

}  // namespace quillpost_store
