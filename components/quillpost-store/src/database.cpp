#include "quillpost_store/parts/database.hpp"
#include "quillpost_platform/result.hpp"

#include "id_set_internal.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace quillpost_store {

namespace {

StoreError sqlite_error(sqlite3* db, int rc) {
  SqlError error;
  error.condition = SqlCondition::Sqlite;
  error.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's current error may be stale for some calls; trust rc's primary code.
  if ((error.extended_code & 0xff) != (rc & 0xff)) error.extended_code = rc;
  error.code = rc & 0xff;
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (text) error.message = std::string(text);
  return StoreError::sql(std::move(error));
}

// A statement inside a transaction keeps the pages it changes as they were before it, to undo it
// alone. SQLite writes that journal to a temporary file once it passes 64 KiB, two writes a page,
// and a message row's update with its indexes (26 to 45 pages) often passes it. Journals up to this
// size stay in memory; larger ones still go to the file. SQLite 3.40 (Debian 12's) can no longer
// write a journal kept in memory out to the file once it is larger than 128 KiB: the statement then
// fails as if the disk were full. So 128 KiB, the most it handles, and a test that writes past it.
constexpr int kStatementJournalInMemory = 128 * 1024;

// Process-wide settings, made once before SQLite initialises. Refused when something else in the
// process started SQLite first; the store then works the same, only slower, so the answer is not kept.
void configure_sqlite_once() {
  [[maybe_unused]] static const int answer =
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
}

}  // namespace

int Database::default_open_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

std::expected<Database, StoreError> Database::open(const std::filesystem::path& path, int flags) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  // The store's own SQL functions, on every connection, before any statement can name them.
  rc = register_id_set_function(db);
  if (rc != SQLITE_OK) {
    StoreError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Database(db);
}

// ---- the shelf of compiled statements ------------------------------------------------------

// One compiled statement on a connection's shelf, lent to one user at a time.
struct ShelvedStatement {
  sqlite3_stmt* stmt = nullptr;
  std::uint64_t last_lent = 0;
  bool lent = false;
};

// The statements one connection keeps compiled, by their text. Lent statements hold the shelf, so a
// statement that outlives its connection (SQLite keeps the connection until its last statement ends)
// still finds it, closed, and is finalized then.
class StatementShelf {
 public:
  StatementShelf() = default;
  StatementShelf(const StatementShelf&) = delete;
  StatementShelf& operator=(const StatementShelf&) = delete;
  ~StatementShelf() { close(); }

  // The statement kept for `sql` when no one holds it, marked lent.
  ShelvedStatement* lend(std::string_view sql) {
    if (closed_) return nullptr;
    auto it = kept_.find(sql);
    if (it == kept_.end() || it->second.lent) return nullptr;
    it->second.lent = true;
    it->second.last_lent = ++clock_;
    return &it->second;
  }

  // Whether a new text may be kept: none is kept for it yet. It is kept when there is room, or when a
  // statement no one holds can make room (see `keep`).
  [[nodiscard]] bool would_keep(std::string_view sql) const { return !closed_ && !kept_.contains(sql); }

  // Keeps `stmt`, compiled from `sql`, lent to its first user; the statement lent longest ago and
  // given back makes room when the shelf is full. Null (and `stmt` left to the caller) when it cannot.
  ShelvedStatement* keep(std::string_view sql, sqlite3_stmt* stmt) {
    if (!would_keep(sql)) return nullptr;
    if (kept_.size() >= kKeptAtMost) {
      auto oldest = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (!it->second.lent && (oldest == kept_.end() || it->second.last_lent < oldest->second.last_lent)) {
          oldest = it;
        }
      }
      if (oldest == kept_.end()) return nullptr;
      sqlite3_finalize(oldest->second.stmt);
      kept_.erase(oldest);
    }
    auto& kept = kept_[std::string(sql)];
    kept = ShelvedStatement{stmt, ++clock_, true};
    return &kept;
  }

  // Takes back a statement lent from here; finalizes it when the shelf has been closed.
  void give_back(ShelvedStatement* kept) noexcept {
    if (closed_) {
      sqlite3_finalize(kept->stmt);
      kept->stmt = nullptr;
    } else {
      sqlite3_reset(kept->stmt);
      sqlite3_clear_bindings(kept->stmt);
    }
    kept->lent = false;
  }

  // Finalizes every statement no one holds; the rest are finalized as they come back.
  void close() noexcept {
    closed_ = true;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->second.lent) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->second.stmt);
      it = kept_.erase(it);
    }
  }

  [[nodiscard]] bool closed() const { return closed_; }

 private:
  // The texts the store asks of one connection again and again are a few dozen; texts built from
  // varying input come and go at the end of the line.
  static constexpr std::size_t kKeptAtMost = 128;

  std::map<std::string, ShelvedStatement, std::less<>> kept_;
  std::uint64_t clock_ = 0;
  bool closed_ = false;
};

Database::Database(sqlite3* db) : db_(db), shelf_(std::make_shared<StatementShelf>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), shelf_(std::move(other.shelf_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    shelf_ = std::move(other.shelf_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
  if (shelf_) {
    shelf_->close();
    shelf_.reset();
  }
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

std::expected<void, StoreError> Database::execute_batch(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Statement Database::lent(Statement statement, ShelvedStatement* kept) const {
  statement.shelf_ = shelf_;
  statement.shelved_ = kept;
  return statement;
}

std::expected<Statement, StoreError> Database::prepare(std::string_view sql) {
  if (shelf_) {
    if (auto* kept = shelf_->lend(sql); kept != nullptr) return lent(Statement(db_, kept->stmt), kept);
  }
  // A statement that will stay on the shelf is compiled as one that lives long, so that it does not
  // hold the connection's small fast allocations from the statements that come and go.
  const bool keep = shelf_ && shelf_->would_keep(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              keep ? SQLITE_PREPARE_PERSISTENT : 0U, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (stmt == nullptr) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::InvalidQuery, 0, 0, "statement text holds no statement"}));
  }
  Statement statement(db_, stmt);
  // Anything but white space or a lone semicolon after the first statement is refused.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  for (char c : rest) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
      return std::unexpected(
          StoreError::sql(SqlError{SqlCondition::InvalidQuery, 0, 0, "more than one statement"}));
    }
  }
  if (keep) {
    if (auto* kept = shelf_->keep(sql, stmt); kept != nullptr) return lent(std::move(statement), kept);
  }
  return statement;
}

bool Database::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

StoreError Database::error_from(int rc) const { return sqlite_error(db_, rc); }

StoreError Database::no_rows_error() {
  return StoreError::sql(SqlError{SqlCondition::NoRows, 0, 0, "query returned no rows"});
}

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      shelf_(std::move(other.shelf_)),
      shelved_(std::exchange(other.shelved_, nullptr)),
      names_(std::exchange(other.names_, {})),
      next_column_(std::exchange(other.next_column_, 0)),
      names_checked_for_(std::exchange(other.names_checked_for_, -1)),
      names_unique_(std::exchange(other.names_unique_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    shelf_ = std::move(other.shelf_);
    shelved_ = std::exchange(other.shelved_, nullptr);
    names_ = std::exchange(other.names_, {});
    next_column_ = std::exchange(other.next_column_, 0);
    names_checked_for_ = std::exchange(other.names_checked_for_, -1);
    names_unique_ = std::exchange(other.names_unique_, false);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (shelved_ != nullptr) {
    shelf_->give_back(shelved_);
    shelved_ = nullptr;
    shelf_.reset();
  } else if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

StoreError Statement::error_from(int rc) const { return sqlite_error(db_, rc); }

StoreError Statement::parameter_count_error() {
  return StoreError::sql(
      SqlError{SqlCondition::ParameterCount, 0, 0, "wrong number of statement parameters"});
}

StoreError Statement::conversion_error(int column, std::string_view wanted) {
  return StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0,
                                  "column " + std::to_string(column) + " is not " + std::string(wanted)});
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::expected<void, StoreError> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

std::expected<void, StoreError> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

std::expected<void, StoreError> Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

std::expected<void, StoreError> Statement::bind(int index, BlobParam blob) {
  // A zero-length blob must still bind as a BLOB, not as NULL.
  static const std::uint8_t empty = 0;
  const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

std::expected<void, StoreError> Statement::bind(int index, NullParam) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

std::expected<bool, StoreError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from(rc));
}

std::expected<int, StoreError> Statement::run() {
  for (;;) {
    auto row = QP_TRY(step());
    if (!row) return sqlite3_changes(db_);
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

std::expected<int, StoreError> Statement::column_index(std::string_view name) const {
  // A name is the first column of that name. Rows are mostly read column after column in the order
  // of the select, so where no two columns share a name the search starts after the column found
  // last and, for such a reader, ends at its first comparison. The names are read again after SQLite
  // prepares the statement anew (a schema change can change what `*` selects).
  const int prepared = stmt_ ? sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
  if (names_checked_for_ != prepared) {
    const int count = stmt_ ? column_count() : 0;
    names_.clear();
    for (int i = 0; i < count; ++i) names_.emplace_back(column_name(i));
    names_unique_ = true;
    for (std::size_t i = 0; i < names_.size() && names_unique_; ++i) {
      for (std::size_t j = i + 1; j < names_.size(); ++j) {
        if (names_[i] == names_[j]) {
          names_unique_ = false;
          break;
        }
      }
    }
    next_column_ = 0;
    names_checked_for_ = prepared;
  }
  const int count = static_cast<int>(names_.size());
  const int from = names_unique_ && next_column_ < count ? next_column_ : 0;
  for (int k = 0; k < count; ++k) {
    const int i = from + k < count ? from + k : from + k - count;
    if (names_[static_cast<std::size_t>(i)] == name) {
      next_column_ = i + 1;
      return i;
    }
  }
  return std::unexpected(StoreError::sql(
      SqlError{SqlCondition::ColumnConversion, 0, 0, "no column named " + std::string(name)}));
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

bool Statement::column_is_null(int column) const { return column_type(column) == ColumnType::Null; }

std::expected<std::int64_t, StoreError> Statement::column_int64(int column) const {
  if (column < 0 || column >= column_count() || column_type(column) != ColumnType::Integer) {
    return std::unexpected(conversion_error(column, "an integer"));
  }
  return sqlite3_column_int64(stmt_, column);
}

std::expected<double, StoreError> Statement::column_double(int column) const {
  if (column < 0 || column >= column_count()) return std::unexpected(conversion_error(column, "a number"));
  auto type = column_type(column);
  if (type != ColumnType::Float && type != ColumnType::Integer) {
    return std::unexpected(conversion_error(column, "a number"));
  }
  return sqlite3_column_double(stmt_, column);
}

std::expected<std::string, StoreError> Statement::column_text(int column) const {
  if (column < 0 || column >= column_count() || column_type(column) != ColumnType::Text) {
    return std::unexpected(conversion_error(column, "text"));
  }
  const auto* data = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::expected<std::vector<std::uint8_t>, StoreError> Statement::column_blob(int column) const {
  if (column < 0 || column >= column_count() || column_type(column) != ColumnType::Blob) {
    return std::unexpected(conversion_error(column, "a blob"));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (size == 0 || data == nullptr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace quillpost_store
