/*
 * Keeps the grants, request receipts, approvals, submissions and audit entries of agent access in
 * one SQLite database. open_journal checks the file, sets up the schema and hands out the
 * AgentJournal whose connection the other functions share; recreate_journal first moves the old
 * files aside. Grants, approvals and audit entries are stored as JSON text, and a row that cannot
 * be read back is reported as an unavailable journal, as are SQLite failures. A receipt is
 * inserted without an outcome, gets one through store_receipt_outcome, and is read by
 * lookup_receipt when the request id comes again.
 */
#include "quillpost_agents/journal.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/agent_files.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/result.hpp"
#include "strict_json.hpp"

namespace quillpost_agents {

// The journal's own SQLite connection: agent-access.sqlite is a file of agent access, apart from the store's
// database, and only this file speaks to it.
struct JournalConnection {
  sqlite3* db = nullptr;
};

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

// Run at each open, so the tables are created only if absent. A receipt whose result and error are
// both NULL is one with no outcome yet. AUTOINCREMENT keeps audit ids from being reused, so their
// order is the order of writing.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS grants (id TEXT PRIMARY KEY, token_hash TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS receipts (grant_id TEXT NOT NULL, request_id TEXT NOT NULL, digest TEXT NOT "
    "NULL, result TEXT, error TEXT, PRIMARY KEY(grant_id, request_id));"
    "CREATE TABLE IF NOT EXISTS approvals (id TEXT PRIMARY KEY, grant_id TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS submissions (grant_id TEXT NOT NULL, request_id TEXT NOT NULL, day TEXT NOT "
    "NULL, draft_id TEXT NOT NULL, policy_hash TEXT NOT NULL, PRIMARY KEY(grant_id, request_id));"
    "CREATE TABLE IF NOT EXISTS audit (id INTEGER PRIMARY KEY AUTOINCREMENT, grant_id TEXT NOT NULL, body "
    "TEXT NOT NULL);"
    "PRAGMA user_version=1;";

// Changes the status and drops the message content in one UPDATE, touching only approvals still
// pending. The removed members are the same ones save_approval erases; keep the two lists in step.
constexpr const char* kInvalidatePending =
    "UPDATE approvals SET body = json_remove(json_set(body, '$.status', 'invalidated'), "
    "'$.text', '$.html', '$.to', '$.cc', '$.bcc', '$.attachments') "
    "WHERE grant_id = ? AND json_extract(body, '$.status') = 'pending'";

std::unexpected<CoreError> unavailable() { return std::unexpected(journal_unavailable()); }

// One prepared statement; every failure is reported as "false" and becomes the journal-unavailable error.
class Statement {
 public:
  // A failed prepare leaves `stmt_` null, which makes ok() false and turns later bind and step
  // calls into no-ops, so callers can chain them and test once at the end.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  // The destructor finalizes the statement, so a copy would finalize it twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  bool ok() const { return stmt_ != nullptr && ok_; }
  // Fills the parameters from left to right, counting from 1, so calls must follow the order of
  // the question marks. SQLITE_TRANSIENT makes SQLite copy the text, which allows temporaries to
  // be bound.
  Statement& bind(std::string_view text) {
    ++index_;
    if (ok() && sqlite3_bind_text(stmt_, index_, text.data(), static_cast<int>(text.size()),
                                  SQLITE_TRANSIENT) != SQLITE_OK) {
      ok_ = false;
    }
    return *this;
  }
  Statement& bind_null() {
    ++index_;
    if (ok() && sqlite3_bind_null(stmt_, index_) != SQLITE_OK) ok_ = false;
    return *this;
  }
  Statement& bind_optional(const std::optional<std::string>& text) {
    return text ? bind(*text) : bind_null();
  }
  // A row (true), the end (false), or a failure (ok() false afterwards).
  bool step() {
    if (!ok()) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) ok_ = false;
    return false;
  }
  // Runs a statement that gives no rows.
  bool run() {
    // step() gives false both at the normal end and on failure, so the answer has to come from
    // ok().
    step();
    return ok();
  }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // Accepts only a TEXT column; NULL or a number marks the whole statement as failed. Nullable
  // columns are therefore tested with is_null first.
  std::optional<std::string> text(int column) {
    // The type is read before sqlite3_column_text, which may convert the value and so change what
    // the type call reports.
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
      ok_ = false;
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The byte count is asked for after the text call, so it belongs to the UTF-8 form, and text
    // with embedded zero bytes keeps its full length.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  int changes() const { return sqlite3_changes(sqlite3_db_handle(stmt_)); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
  // Once false it stays false for the life of the statement.
  bool ok_ = true;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs `body` inside "BEGIN DEFERRED" ... "COMMIT"; on any failure rolls back (ignoring its own failure).
template <class F>
bool in_transaction(sqlite3* db, F&& body) {
  // DEFERRED takes no lock until the first statement in `body` reads or writes.
  if (!exec(db, "BEGIN DEFERRED")) return false;
  // `body` returns false to ask for a rollback; a COMMIT that fails is treated the same way.
  if (body() && exec(db, "COMMIT")) return true;
  // SQLite ends the transaction itself after some errors. Autocommit is then on again and there is
  // nothing left to roll back.
  if (sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK");
  return false;
}

// Gives the first column of the first row, or nothing when there is no row or the statement fails.
std::optional<std::int64_t> pragma_integer(sqlite3* db, const char* sql) {
  Statement stmt(db, sql);
  if (!stmt.step()) return std::nullopt;
  return stmt.integer(0);
}

// The compact form with the members in declaration order (code, message, retryable).
std::string error_text(const CoreError& error) {
  std::string out = "{\"code\":";
  detail::append_json_string(out, error.code.name());
  out += ",\"message\":";
  detail::append_json_string(out, error.message);
  out += error.retryable ? ",\"retryable\":true}" : ",\"retryable\":false}";
  return out;
}

// Reads back what error_text writes and accepts nothing else: exactly three members, each of the
// right type, and a code name that ErrorCode knows. lookup_receipt reports anything else as an
// unavailable journal.
std::optional<CoreError> read_error_text(std::string_view text) {
  auto value = detail::parse_strict_json(text);
  if (!value || !value->is_object() || value->size() != 3) return std::nullopt;
  const auto code = value->find("code");
  const auto message = value->find("message");
  const auto retryable = value->find("retryable");
  if (code == value->end() || message == value->end() || retryable == value->end()) return std::nullopt;
  if (!code->is_string() || !message->is_string() || !retryable->is_boolean()) return std::nullopt;
  auto parsed_code = quillpost_core::ErrorCode::from_name(code->get_ref<const std::string&>());
  if (!parsed_code) return std::nullopt;
  return quillpost_core::core_error(*parsed_code, message->get<std::string>(), retryable->get<bool>());
}

}  // namespace

// The unique_ptr frees the struct even when no database handle was ever set. sqlite3_close_v2 also
// copes with statements that are not finalized yet, putting off the actual close until they are.
void AgentJournal::Closer::operator()(JournalConnection* connection) const {
  std::unique_ptr<JournalConnection> owned(connection);
  if (owned->db != nullptr) sqlite3_close_v2(owned->db);
}

namespace {

sqlite3* db_of(const AgentJournal& journal) { return journal.connection()->db; }

}  // namespace

// The checks are ordered around the open: directory and link first, then file type, mode and
// version, and only then the schema, which is the first thing to write tables.
std::expected<AgentJournal, CoreError> open_journal(std::filesystem::path directory) {
  if (!ensure_agent_directory(directory)) return unavailable();
  const std::filesystem::path file = directory / kJournalFileName;
  const std::string path = file.string();
  struct stat info {};
  // Looked at before the open, which would follow a link to a file elsewhere. A missing file is
  // fine, as the open creates it.
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return unavailable();
  // c_str() ends at the first zero byte, so such a path would name another file than the one
  // meant.
  if (path.find('\0') != std::string::npos) return unavailable();

  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use the same
  // journal at the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  auto owned = std::make_unique<JournalConnection>();
  owned->db = raw;
  // Ownership is taken before `rc` is looked at, because SQLite usually hands back a handle even
  // when opening fails, and that handle must be closed too.
  AgentJournal journal(std::unique_ptr<JournalConnection, AgentJournal::Closer>(owned.release()));
  if (rc != SQLITE_OK) return unavailable();
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return unavailable();
  // SQLite gives the -wal and -shm files the mode of the main file, so this has to come before the
  // schema switches on WAL.
  if (::chmod(path.c_str(), 0600) != 0) return unavailable();
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return unavailable();
  auto version = pragma_integer(raw, "PRAGMA user_version");
  // A new database reads as 0 and one set up here as 1. A file marked 2 is refused before kSchema
  // could set its version back to 1.
  if (!version || *version < 0 || *version > 1) return unavailable();
  if (!exec(raw, kSchema)) return unavailable();
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path side = directory / (std::string(kJournalFileName) + suffix);
    // Side files need not exist, so a missing one is passed over.
    if (::lstat(side.c_str(), &info) != 0) continue;
    if (!check_agent_file(side)) return unavailable();
  }
  return journal;
}

// Sets the present journal aside under a new name and opens an empty one. The suffix should be
// unused so far, since rename replaces an existing file. Close any open connection first, as it
// would go on using the moved files.
std::expected<AgentJournal, CoreError> recreate_journal(std::filesystem::path directory, std::string suffix) {
  if (!ensure_agent_directory(directory)) return unavailable();
  const std::string base(kJournalFileName);
  const std::string aside = base + ".damaged-" + suffix;
  // The side files move with the database: a -wal left behind would sit beside the new file under
  // its name. With suffix "x" the log's name ends in ".damaged-x-wal", so it still matches the
  // renamed database.
  for (const char* part : {"", "-wal", "-shm"}) {
    const std::filesystem::path from = directory / (base + part);
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
      // A part that does not exist is skipped, so with no journal at all this comes down to
      // open_journal.
      if (errno == ENOENT) continue;
      return unavailable();
    }
    std::error_code error;
    std::filesystem::rename(from, directory / (aside + part), error);
    if (error) return unavailable();
  }
  return open_journal(std::move(directory));
}

std::expected<void, CoreError> save_grant(AgentJournal& journal, const Grant& grant,
                                          std::optional<std::string> token_hash) {
  const std::string body = write_grant_json(grant);
  // A hash means a new grant, and an id already in the table fails the INSERT. Without one only
  // the body is replaced and the stored token hash stays as it was.
  if (token_hash) {
    Statement insert(db_of(journal), "INSERT INTO grants (id, token_hash, body) VALUES (?, ?, ?)");
    if (!insert.bind(grant.id).bind(*token_hash).bind(body).run()) return unavailable();
    return {};
  }
  Statement update(db_of(journal), "UPDATE grants SET body = ? WHERE id = ?");
  if (!update.bind(body).bind(grant.id).run()) return unavailable();
  return {};
}

std::expected<std::string, CoreError> grant_token_hash(AgentJournal& journal, std::string_view grant_id) {
  Statement select(db_of(journal), "SELECT token_hash FROM grants WHERE id = ?");
  select.bind(grant_id);
  // An unknown grant id gives no row and is reported like a read failure.
  if (!select.step()) return unavailable();
  auto hash = select.text(0);
  if (!hash) return unavailable();
  return std::move(*hash);
}

// Only hashes are stored, so the presented token is hashed and compared with each grant's hash.
std::expected<Grant, CoreError> find_grant_by_token(AgentJournal& journal, std::string_view token) {
  // Text that does not look like a token is refused before any hashing or database read.
  if (!has_token_form(token)) return std::unexpected(forbidden_error());
  const std::string presented = sha256_hex(token);
  Statement select(db_of(journal), "SELECT token_hash, body FROM grants");
  std::optional<Grant> match;
  while (select.step()) {
    auto hash = select.text(0);
    auto body = select.text(1);
    if (!hash || !body) return unavailable();
    // The scan goes on after a match, so the number of rows read does not depend on where the
    // match lies. Only the matching body is parsed, so malformed JSON in another grant does not
    // block this one.
    if (constant_time_equal(*hash, presented)) {
      auto grant = read_grant_json(*body);
      if (!grant) return unavailable();
      match = std::move(*grant);
    }
  }
  // The loop also ends on a read error, which must not pass for an unknown token.
  if (!select.ok()) return unavailable();
  // Unknown and revoked tokens get the same answer.
  if (!match || match->revoked) return std::unexpected(forbidden_error());
  return std::move(*match);
}

// The new hash, the new body and the invalidation commit together, so approvals pending from
// before the change cannot remain open beside the new token.
std::expected<void, CoreError> rotate_grant_token(AgentJournal& journal, const Grant& grant,
                                                  std::string_view new_token_hash) {
  sqlite3* db = db_of(journal);
  const std::string body = write_grant_json(grant);
  const bool done = in_transaction(db, [&] {
    Statement update(db, "UPDATE grants SET token_hash = ?, body = ? WHERE id = ?");
    if (!update.bind(new_token_hash).bind(body).bind(grant.id).run()) return false;
    Statement invalidate(db, kInvalidatePending);
    return invalidate.bind(grant.id).run();
  });
  if (!done) return unavailable();
  return {};
}

std::expected<void, CoreError> invalidate_pending_approvals(AgentJournal& journal,
                                                            std::string_view grant_id) {
  Statement invalidate(db_of(journal), kInvalidatePending);
  if (!invalidate.bind(grant_id).run()) return unavailable();
  return {};
}

std::expected<void, CoreError> save_approval(AgentJournal& journal, std::string_view id, json body) {
  // A missing status reads as JSON null and so counts as not pending. The is_object test comes
  // first because value() throws on other types.
  const bool pending = body.is_object() && body.value("status", json()) == json("pending");
  // Once an approval is no longer pending, its message content is dropped and only the remaining
  // members are stored.
  if (body.is_object() && !pending) {
    for (const char* key : {"text", "html", "to", "cc", "bcc", "attachments"}) body.erase(key);
  }
  sqlite3* db = db_of(journal);
  Statement count(db, "SELECT count(*) FROM approvals WHERE json_extract(body,'$.status')='pending'");
  if (!count.step()) return unavailable();
  // The limit covers pending approvals of all grants together. Saving one that is no longer
  // pending passes even when the limit is reached.
  if (pending && count.integer(0) >= kMaxPendingApprovals) {
    return std::unexpected(protocol_error(texts::kTooManyPending));
  }
  // The grant id is also stored in its own column, which kInvalidatePending searches by, so a body
  // without it as a string is refused.
  const auto grant = body.is_object() ? body.find("grant_id") : body.end();
  if (!body.is_object() || grant == body.end() || !grant->is_string()) {
    return std::unexpected(protocol_error(texts::kInvalidApproval));
  }
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8 instead of replacing the bad
    // bytes.
    text = body.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return unavailable();
  }
  // For a known id only the body changes. The row keeps its rowid and its grant_id column, so
  // lists ordered by rowid stay in the order of first saving.
  Statement upsert(db,
                   "INSERT INTO approvals VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET body=excluded.body");
  if (!upsert.bind(id).bind(grant->get_ref<const std::string&>()).bind(text).run()) return unavailable();
  return {};
}

std::expected<json, CoreError> load_approval(AgentJournal& journal, std::string_view id) {
  Statement select(db_of(journal), "SELECT body FROM approvals WHERE id = ?");
  select.bind(id);
  // An unknown id is reported as an unavailable journal, like a failed read.
  if (!select.step()) return unavailable();
  auto body = select.text(0);
  if (!body) return unavailable();
  json value = quillpost_contracts::json::parse_limited_or_discarded(*body);
  if (value.is_discarded() || !value.is_object()) return unavailable();
  return value;
}

namespace {

// Returns at most 100 approvals, ordered by when they were first saved. With 150 matches, oldest
// first gives numbers 1 to 100 and newest first gives 150 down to 51. One unreadable body fails
// the whole list.
std::expected<std::vector<json>, CoreError> approvals_in_order(AgentJournal& journal, std::string_view status,
                                                               bool newest_first) {
  Statement select(db_of(journal), newest_first
                                       ? "SELECT body FROM approvals WHERE json_extract(body,'$.status') "
                                         "= ? ORDER BY rowid DESC LIMIT 100"
                                       : "SELECT body FROM approvals WHERE json_extract(body,'$.status') "
                                         "= ? ORDER BY rowid LIMIT 100");
  select.bind(status);
  std::vector<json> out;
  while (select.step()) {
    auto body = select.text(0);
    if (!body) return unavailable();
    json value = quillpost_contracts::json::parse_limited_or_discarded(*body);
    if (value.is_discarded() || !value.is_object()) return unavailable();
    out.push_back(std::move(value));
  }
  if (!select.ok()) return unavailable();
  return out;
}

}  // namespace

std::expected<std::vector<json>, CoreError> approvals_with_status(AgentJournal& journal,
                                                                  std::string_view status) {
  return approvals_in_order(journal, status, false);
}

std::expected<std::vector<json>, CoreError> pending_approvals(AgentJournal& journal) {
  return approvals_in_order(journal, "pending", true);
}

// Hashes the grant's full JSON text, so any change in that text gives another hash, and
// submissions recorded before it no longer match in submission_exists.
std::string grant_policy_hash(const Grant& grant) { return sha256_hex(write_grant_json(grant)); }

// Stores the draft id in the same text form that submission_exists searches for.
std::expected<void, CoreError> record_submission(AgentJournal& journal, const Grant& grant,
                                                 std::string_view request_id, LocalId draft_id,
                                                 std::chrono::system_clock::time_point now) {
  return record_submission(journal, grant, request_id, draft_id.to_string(), now);
}

std::expected<void, CoreError> record_submission(AgentJournal& journal, const Grant& grant,
                                                 std::string_view request_id, std::string_view target,
                                                 std::chrono::system_clock::time_point now) {
  // Days are counted in UTC, so the daily limit starts afresh at midnight UTC, whatever the local
  // time zone.
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{days};
  char day[16] = {};
  // Zero padding gives each day one fixed spelling, month 3 and day 5 ending in "03-05", because
  // the count below compares the text for equality.
  std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  const std::string draft(target);
  const std::string policy = grant_policy_hash(grant);
  sqlite3* db = db_of(journal);
  bool over_limit = false;
  const bool done = in_transaction(db, [&] {
    Statement seen(db, "SELECT EXISTS(SELECT 1 FROM submissions WHERE grant_id=?1 AND request_id=?2)");
    if (!seen.bind(grant.id).bind(request_id).step()) return false;
    // A request already recorded succeeds without a second row, so a repeat uses up none of the
    // daily limit and passes even when the limit is reached.
    if (seen.integer(0) != 0) return true;
    Statement count(db, "SELECT count(*) FROM submissions WHERE grant_id=?1 AND day=?2");
    if (!count.bind(grant.id).bind(day).step()) return false;
    // With a limit of 2, counts 0 and 1 pass and the third submission of the day is refused; a
    // limit of 0 refuses them all.
    if (count.integer(0) >= static_cast<std::int64_t>(grant.send_policy.daily_limit)) {
      over_limit = true;
      return false;
    }
    Statement insert(db, "INSERT INTO submissions VALUES(?1,?2,?3,?4,?5)");
    return insert.bind(grant.id).bind(request_id).bind(day).bind(draft).bind(policy).run();
  });
  // Tested before `done`, which is false in this case too; the flag is what tells a reached limit
  // from a storage failure.
  if (over_limit) return std::unexpected(protocol_error(texts::kDailyLimit));
  if (!done) return unavailable();
  return {};
}

// True only if this draft was recorded under the grant as it stands now, since the policy hash
// must match as well.
std::expected<bool, CoreError> submission_exists(AgentJournal& journal, const Grant& grant,
                                                 LocalId draft_id) {
  Statement select(db_of(journal),
                   "SELECT EXISTS(SELECT 1 FROM submissions WHERE grant_id=?1 AND draft_id=?2 AND "
                   "policy_hash=?3)");
  if (!select.bind(grant.id).bind(draft_id.to_string()).bind(grant_policy_hash(grant)).step()) {
    return unavailable();
  }
  return select.integer(0) != 0;
}

std::expected<std::vector<Grant>, CoreError> list_grants(AgentJournal& journal) {
  Statement select(db_of(journal), "SELECT body FROM grants ORDER BY rowid");
  std::vector<Grant> out;
  while (select.step()) {
    auto body = select.text(0);
    if (!body) return unavailable();
    auto grant = read_grant_json(*body);
    // A single unreadable grant fails the whole list, and load_grant with it.
    if (!grant) return unavailable();
    out.push_back(std::move(*grant));
  }
  if (!select.ok()) return unavailable();
  return out;
}

// Searches the full list and returns revoked grants too, so callers have to look at that flag
// themselves. An unknown id is refused as forbidden.
std::expected<Grant, CoreError> load_grant(AgentJournal& journal, std::string_view grant_id) {
  auto grants = QP_TRY(list_grants(journal));
  for (Grant& grant : grants) {
    if (grant.id == grant_id) return std::move(grant);
  }
  return std::unexpected(forbidden_error());
}

std::expected<void, CoreError> append_audit(AgentJournal& journal, const Grant& grant, std::string_view tool,
                                            std::string_view status, std::optional<std::string> request_id,
                                            std::vector<std::string> target_ids) {
  json body;
  try {
    body = json{{"agent_name", grant.name},
                {"grant_id", grant.id},
                {"request_id", request_id ? json(*request_id) : json(nullptr)},
                {"status", status},
                {"target_ids", std::move(target_ids)},
                {"time", agent_time_text(std::chrono::system_clock::now())},
                {"tool", tool}};
  } catch (const json::exception&) {
    return unavailable();
  }
  std::string text;
  try {
    // Throws if the grant name, a target id or another text is not valid UTF-8, and then no entry
    // is written.
    text = body.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return unavailable();
  }
  sqlite3* db = db_of(journal);
  // The insert and the trim share a transaction, so the table does not stay above 1000 entries
  // after a commit. The limit is for all grants together: entry 1001 pushes out the one with the
  // lowest id, whichever grant it belongs to.
  const bool done = in_transaction(db, [&] {
    Statement insert(db, "INSERT INTO audit (grant_id, body) VALUES (?, ?)");
    if (!insert.bind(grant.id).bind(text).run()) return false;
    Statement trim(db,
                   "DELETE FROM audit WHERE id NOT IN (SELECT id FROM audit ORDER BY id DESC LIMIT 1000)");
    return trim.run();
  });
  if (!done) return unavailable();
  return {};
}

std::expected<std::vector<json>, CoreError> recent_audit_entries(AgentJournal& journal) {
  Statement select(db_of(journal), "SELECT id, body FROM audit ORDER BY id DESC LIMIT 200");
  std::vector<json> out;
  while (select.step()) {
    const std::int64_t id = select.integer(0);
    auto body = select.text(1);
    if (!body) return unavailable();
    json entry = quillpost_contracts::json::parse_limited_or_discarded(*body);
    if (entry.is_discarded()) return unavailable();
    // A body that is not an object is never written here; it is shown as an entry of its id only.
    if (!entry.is_object()) entry = json::object();
    // Set after parsing, so the row's own id replaces any "id" member in the body. It is given as
    // text, not as a number.
    entry["id"] = std::to_string(id);
    out.push_back(std::move(entry));
  }
  if (!select.ok()) return unavailable();
  return out;
}

// An empty optional means the request id is new for this grant. A stored result or error is handed
// back so that the caller can repeat the earlier answer.
std::expected<std::optional<ReceiptOutcome>, CoreError> lookup_receipt(AgentJournal& journal,
                                                                       std::string_view grant_id,
                                                                       std::string_view request_id,
                                                                       std::string_view digest) {
  Statement select(db_of(journal),
                   "SELECT digest, result, error FROM receipts WHERE grant_id = ? AND request_id = ?");
  select.bind(grant_id).bind(request_id);
  if (!select.step()) {
    if (!select.ok()) return unavailable();
    return std::optional<ReceiptOutcome>{};
  }
  auto stored = select.text(0);
  if (!stored) return unavailable();
  // The same request id with a different digest is a conflict, even if an outcome is already
  // stored.
  if (*stored != digest) return std::unexpected(argument_conflict());
  // A result of JSON null is stored as the text "null", so it is not SQL NULL and still counts as
  // an outcome.
  if (!select.is_null(1)) {
    auto result = select.text(1);
    if (!result) return unavailable();
    json value = quillpost_contracts::json::parse_limited_or_discarded(*result);
    if (value.is_discarded()) return unavailable();
    return std::optional<ReceiptOutcome>(std::move(value));
  }
  if (!select.is_null(2)) {
    auto error = select.text(2);
    if (!error) return unavailable();
    auto parsed = read_error_text(*error);
    if (!parsed) return unavailable();
    return std::optional<ReceiptOutcome>(std::move(*parsed));
  }
  // The receipt was inserted but no outcome is stored, so whether the request took effect is not
  // known here.
  return std::unexpected(interrupted_error());
}

// Opens a receipt for a new request. Both limits are checked before the insert, so a refused
// request leaves no row.
std::expected<void, CoreError> insert_receipt(AgentJournal& journal, std::string_view grant_id,
                                              std::string_view request_id, std::string_view digest) {
  sqlite3* db = db_of(journal);
  // Pages times page size is the size of the database, free pages included: 1000 pages of 4096
  // bytes make 4096000.
  auto pages = pragma_integer(db, "PRAGMA page_count");
  auto page_size = pragma_integer(db, "PRAGMA page_size");
  if (!pages || !page_size) return unavailable();
  std::int64_t bytes = 0;
  // A product too large for 64 bits counts as over the limit. A size exactly at the limit still
  // passes.
  if (__builtin_mul_overflow(*pages, *page_size, &bytes) || bytes > kJournalByteLimit) {
    return std::unexpected(storage_limit_error());
  }
  Statement count(db, "SELECT COUNT(*) FROM receipts WHERE grant_id = ?");
  count.bind(grant_id);
  if (!count.step()) return unavailable();
  if (count.integer(0) >= kReceiptsPerGrant) return std::unexpected(history_limit_error());
  // Result and error stay NULL, the state lookup_receipt reports as interrupted. A second insert
  // for the same grant and request breaks the primary key and fails.
  Statement insert(db, "INSERT INTO receipts (grant_id, request_id, digest) VALUES (?, ?, ?)");
  if (!insert.bind(grant_id).bind(request_id).bind(digest).run()) return unavailable();
  return {};
}

// Writes both columns each time: the one that does not apply is bound as NULL, so a receipt never
// holds a result and an error together.
std::expected<void, CoreError> store_receipt_outcome(AgentJournal& journal, std::string_view grant_id,
                                                     std::string_view request_id,
                                                     const ReceiptOutcome& outcome) {
  std::optional<std::string> result;
  std::optional<std::string> error;
  if (const auto* value = std::get_if<json>(&outcome)) {
    try {
      result = value->dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
      return unavailable();
    }
  } else {
    error = error_text(std::get<CoreError>(outcome));
  }
  Statement update(db_of(journal),
                   "UPDATE receipts SET result = ?, error = ? WHERE grant_id = ? AND request_id = ?");
  if (!update.bind_optional(result).bind_optional(error).bind(grant_id).bind(request_id).run()) {
    return unavailable();
  }
  return {};
}

// Clears the outcome but keeps the row and its digest. The request then reads as interrupted until
// a new outcome is stored, and it still counts towards the grant's receipt limit.
std::expected<void, CoreError> reset_receipt(AgentJournal& journal, std::string_view grant_id,
                                             std::string_view request_id) {
  Statement update(db_of(journal),
                   "UPDATE receipts SET result = NULL, error = NULL WHERE grant_id = ? AND request_id = ?");
  if (!update.bind(grant_id).bind(request_id).run()) return unavailable();
  return {};
}

CoreError storage_limit_error() { return protocol_error(texts::kStorageLimit); }
CoreError history_limit_error() { return protocol_error(texts::kHistoryLimit); }

}  // namespace quillpost_agents
