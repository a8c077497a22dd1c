/*
 * Exercises the agent journal, a SQLite file that keeps grants, approvals, receipts, submissions
 * and an audit trail. The fixture gives each test its own temporary directory; open() creates the
 * journal there, while sql() and query() reach the same file through a second connection to plant
 * rows or damage and to see what was stored. The tests then call the journal's functions and
 * compare whole CoreError values, so that a damaged store, a refused token and a reached limit
 * stay distinct.
 */
#include "quillpost_agents/journal.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/agent_files.hpp"
#include "quillpost_agents/tokens.hpp"
#include "temp_directory.hpp"

namespace quillpost_agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillpost_core::CoreError;
using quillpost_core::ErrorCode;

// The agent directory is a child of the temporary root and is not created here, so open_journal
// has to make it, and tests can put link targets beside it.
class JournalTest : public ::testing::Test {
 protected:
  // For tests in which opening must succeed. Those that expect a refusal call open_journal
  // themselves to look at the error.
  AgentJournal open() {
    auto journal = open_journal(dir_);
    EXPECT_TRUE(journal.has_value());
    return std::move(*journal);
  }

  // Leaves the other fields at their defaults, so a test sets just what it is about, such as
  // revoked or token_generation.
  static Grant grant(std::string id, std::string name = "Agent") {
    Grant g;
    g.id = std::move(id);
    g.name = std::move(name);
    g.account_scope = AccountScope::All;
    g.created_at = "2025-01-01T00:00:00+00:00";
    return g;
  }

  // Runs SQL on the file through a second connection.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    // sqlite3_open creates a missing file, which lets a test prepare a database before the journal
    // has ever been opened. A failed ASSERT here leaves this helper, not the calling test.
    ASSERT_EQ(sqlite3_open((dir_ / kJournalFileName).c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // The text of the first column of the first row, read through a second connection.
  std::string query(const std::string& statement) {
    // EXPECT is used because ASSERT needs a function that returns void. A statement that yields no
    // row gives an empty string.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / kJournalFileName).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK) << statement;
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
    // out first.
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat info {};
    // lstat reports on the link itself, so a link is never mistaken for its target. The mask drops
    // the file type and keeps the permission bits.
    EXPECT_EQ(::lstat(p.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  // The declaration order matters: root_ is read from temp_ and dir_ is built from root_.
  testing::TempDirectory temp_{"agent-journal"};
  const fs::path root_ = temp_.path();
  fs::path dir_ = root_ / "agents";
};

// The ASSERT comes first because there is no error to read when the call succeeded.
void expect_error(const std::expected<void, CoreError>& r, const CoreError& want) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), want);
}

TEST_F(JournalTest, CreatesOwnerOnlyFilesAndReopensUnchanged) {
  {
    // The inner scope ends this journal's life before the next open, so the grant found later has
    // come from the file.
    AgentJournal journal = open();
    ASSERT_TRUE(save_grant(journal, grant("g1"), sha256_hex("t")).has_value());
  }
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / kJournalFileName), 0600u);
  AgentJournal again = open();
  auto grants = list_grants(again);
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->front().id, "g1");
}

TEST_F(JournalTest, RefusesUnsafeOrForeignFiles) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& dir)> prepare;
  };
  const std::vector<Case> cases = {
      {"journal is a link to a missing target",
       [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / kJournalFileName); }},
      {"journal is a link to a database",
       [](const fs::path& d) {
         sqlite3* db = nullptr;
         sqlite3_open((d / "real.sqlite").c_str(), &db);
         sqlite3_close(db);
         fs::create_symlink(d / "real.sqlite", d / kJournalFileName);
       }},
      {"journal is a directory", [](const fs::path& d) { fs::create_directory(d / kJournalFileName); }},
      {"journal is not a database",
       [](const fs::path& d) {
         std::ofstream(d / kJournalFileName) << "this is plain text, not a database file";
       }},
      {"write-ahead log is a link",
       [](const fs::path& d) { fs::create_symlink(d / "missing", d / "agent-access.sqlite-wal"); }},
      {"shared-memory index is a link",
       [](const fs::path& d) { fs::create_symlink(d / "missing", d / "agent-access.sqlite-shm"); }},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory, otherwise a link left by the previous row could
    // cause the refusal.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.prepare(dir_);
    auto journal = open_journal(dir_);
    ASSERT_FALSE(journal.has_value()) << c.label;
    EXPECT_EQ(journal.error(), journal_unavailable()) << c.label;
  }
  // Frees the name so that the agent directory itself can be a link. Its target is a real, empty
  // directory, so the link is the sole reason to refuse.
  fs::remove_all(dir_);
  fs::create_directories(root_ / "target");
  fs::create_directory_symlink(root_ / "target", dir_);
  EXPECT_FALSE(open_journal(dir_).has_value()) << "agent directory that is a link";
}

// The directory and its files are guarded by what they are, never by what a link points to; the target of
// a link keeps its mode.
TEST_F(JournalTest, AgentDirectoryAndFileGuardsRefuseLinksWithoutFollowingThem) {
  // The modes are set explicitly because the process's umask would otherwise decide them. They are
  // wider than the 0700 and 0600 the guards apply, so a guard that followed a link would visibly
  // change them.
  fs::create_directories(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0755);
  std::ofstream(root_ / "elsewhere" / "file") << "x";
  ::chmod((root_ / "elsewhere" / "file").c_str(), 0644);
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked-directory");
  fs::create_symlink(root_ / "elsewhere" / "file", root_ / "linked-file");
  std::ofstream(root_ / "plain") << "x";

  auto directory = ensure_agent_directory(root_ / "linked-directory");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Agent directory must not be a link");
  // A plain file in the directory's place gets the same text as a link; the check for a directory
  // where a file belongs, further down, mirrors this.
  EXPECT_EQ(ensure_agent_directory(root_ / "plain").error(), "Agent directory must not be a link");
  EXPECT_EQ(mode_of(root_ / "elsewhere"), 0755u);
  // Neither made nor agents exists yet, so missing parents are created too.
  ASSERT_TRUE(ensure_agent_directory(root_ / "made" / "agents"));
  EXPECT_EQ(mode_of(root_ / "made" / "agents"), 0700u);

  auto file = check_agent_file(root_ / "linked-file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Agent file must not be a link");
  EXPECT_EQ(check_agent_file(root_ / "elsewhere").error(), "Agent file must not be a link");
  EXPECT_EQ(mode_of(root_ / "elsewhere" / "file"), 0644u);
  EXPECT_FALSE(check_agent_file(root_ / "missing"));
  // A regular file is accepted and narrowed to owner-only access as part of the check.
  ASSERT_TRUE(check_agent_file(root_ / "plain"));
  EXPECT_EQ(mode_of(root_ / "plain"), 0600u);
}

TEST_F(JournalTest, RefusesOtherSchemaVersionsBeforeTheSchemaRuns) {
  // A fresh SQLite file has user_version 0; one value above and one below that are tried.
  for (int version : {2, -1}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // This creates the file. Its mode is then widened to 0644, so finding 0600 after the refusal
    // shows that the permissions are fixed before the version is judged.
    sql("PRAGMA user_version=" + std::to_string(version));
    ::chmod((dir_ / kJournalFileName).c_str(), 0644);
    EXPECT_FALSE(open_journal(dir_).has_value()) << version;
    EXPECT_EQ(mode_of(dir_ / kJournalFileName), 0600u) << version;
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / kJournalFileName).c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    // sqlite_master lists the tables of a database. A count of 0 proves that the refusal came
    // before any CREATE TABLE, so a file of another version is not altered by the schema.
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0) << "no table was created";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
}

// The busy wait is set before the version is read: a file that another program holds locked for a moment
// is waited for instead of being refused.
TEST_F(JournalTest, WaitsForAnotherProgramsLockBeforeReadingTheVersion) {
  fs::create_directories(dir_);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / kJournalFileName).c_str(), &other), SQLITE_OK);
  // CREATE TABLE commits on its own, then the exclusive transaction keeps other connections from
  // reading. Without a busy wait, the first read in open_journal would fail at once with
  // SQLITE_BUSY.
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE held(x); BEGIN EXCLUSIVE; INSERT INTO held VALUES(1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // The commit has to come from another thread, because this one is waiting inside open_journal
  // for the lock to go.
  std::thread releaser([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto journal = open_journal(dir_);
  // The thread still uses the connection, so it must end before the connection is closed.
  releaser.join();
  sqlite3_close(other);
  EXPECT_TRUE(journal.has_value());
}

TEST_F(JournalTest, DamagedJournalIsMovedAsideAndRecreatedEmpty) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / kJournalFileName) << "garbage garbage garbage garbage garbage garbage garbage garbage";
  // Opening refuses the damaged file and leaves it in place; moving it aside takes the separate
  // call to recreate_journal.
  ASSERT_FALSE(open_journal(dir_).has_value());
  // The stamp is supplied by the caller and becomes the end of the kept file's name, which makes
  // that name predictable here.
  auto fresh = recreate_journal(dir_, "20250101T000000");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "agent-access.sqlite.damaged-20250101T000000"));
  auto grants = list_grants(*fresh);
  ASSERT_TRUE(grants.has_value());
  EXPECT_TRUE(grants->empty());
  EXPECT_TRUE(save_grant(*fresh, grant("new"), sha256_hex("t")).has_value());
}

// The settings window lists what waits for review newest first; the sends resumed at start-up go
// oldest first. An unknown grant is refused as every grant lookup refuses it.
TEST_F(JournalTest, PendingApprovalsNewestFirstAndUnknownGrantsForbidden) {
  auto journal = open_journal(dir_);
  ASSERT_TRUE(journal.has_value()) << journal.error().message;
  // The two statuses alternate, so each list has to both filter and order: the pending rows come
  // back as a3, a1 and the submitting ones as a2, a4.
  sql(R"(INSERT INTO approvals(id, grant_id, body) VALUES
           ('a1', 'g', '{"id":"a1","status":"pending"}'),
           ('a2', 'g', '{"id":"a2","status":"submitting"}'),
           ('a3', 'g', '{"id":"a3","status":"pending"}'),
           ('a4', 'g', '{"id":"a4","status":"submitting"}');)");
  std::vector<std::string> ids;
  const auto pending = pending_approvals(*journal).value();
  for (const auto& a : pending) ids.push_back(a.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a3", "a1"}));
  ids.clear();
  const auto submitting = approvals_with_status(*journal, "submitting").value();
  for (const auto& a : submitting) ids.push_back(a.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "a4"}));

  // This lookup answers an unknown grant with journal_unavailable(), whereas load_grant answers
  // forbidden_error(). Callers that compare errors must not treat the two alike.
  EXPECT_EQ(grant_token_hash(*journal, "no-such-grant").error(), journal_unavailable());
}

TEST_F(JournalTest, TokenResolution) {
  AgentJournal journal = open();
  const std::string token_a(64, 'a');
  // Differs from a repeated letter in its last character, so the whole token has to take part in
  // the match.
  const std::string token_b = std::string(63, 'b') + "c";
  const std::string token_r(64, 'd');
  Grant revoked = grant("r");
  revoked.revoked = true;
  ASSERT_TRUE(save_grant(journal, grant("a"), sha256_hex(token_a)).has_value());
  // The revoked grant is stored between the two valid ones, so finding b means getting past it.
  ASSERT_TRUE(save_grant(journal, revoked, sha256_hex(token_r)).has_value());
  ASSERT_TRUE(save_grant(journal, grant("b"), sha256_hex(token_b)).has_value());

  EXPECT_EQ(find_grant_by_token(journal, token_a).value().id, "a");
  EXPECT_EQ(find_grant_by_token(journal, token_b).value().id, "b") << "found wherever its row lies";

  // Tokens are exactly 64 lower-case hexadecimal characters. Wrong form, unknown and revoked share
  // one error, so a caller cannot learn from it which of them applied.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"63 characters", std::string(63, 'a')},   {"65 characters", std::string(65, 'a')},
      {"holds a g", std::string(63, 'a') + "g"}, {"upper-case form of a valid token", std::string(64, 'A')},
      {"unknown token", std::string(64, 'e')},   {"revoked grant", token_r},
  };
  for (const auto& [label, token] : refused) {
    auto found = find_grant_by_token(journal, token);
    ASSERT_FALSE(found.has_value()) << label;
    EXPECT_EQ(found.error(), forbidden_error()) << label;
  }

  // The body stays valid JSON but lacks the grant's fields. The token's hash still matches the
  // row, so the answer must be that the journal is damaged, not that the token is unknown.
  sql("UPDATE grants SET body = '{}' WHERE id = 'b'");
  auto broken = find_grant_by_token(journal, token_b);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), journal_unavailable());
  // A token of the wrong form is refused without reading the rows.
  EXPECT_EQ(find_grant_by_token(journal, "short").error(), forbidden_error());
}

TEST_F(JournalTest, GrantLookupsTellMissingFromDamaged) {
  AgentJournal journal = open();
  Grant revoked = grant("r");
  revoked.revoked = true;
  // Passing a hash makes save_grant insert a new row; passing std::nullopt makes it update the row
  // with that id.
  ASSERT_TRUE(save_grant(journal, revoked, sha256_hex("x")).has_value());

  auto hash = grant_token_hash(journal, "nobody");
  ASSERT_FALSE(hash.has_value());
  EXPECT_TRUE(is_journal_unavailable(hash.error())) << "the journal's failure, not the forbidden one";
  EXPECT_EQ(load_grant(journal, "nobody").error(), forbidden_error());
  // load_grant hands back revoked grants as well. Revocation is enforced in the token lookup, so a
  // caller that loads by id has to look at the flag itself.
  EXPECT_TRUE(load_grant(journal, "r").value().revoked);
  EXPECT_EQ(grant_token_hash(journal, "r").value(), sha256_hex("x"));

  // An update of an unknown id writes nothing; a second insert of a stored id fails and keeps the row.
  EXPECT_TRUE(save_grant(journal, grant("ghost"), std::nullopt).has_value());
  EXPECT_EQ(list_grants(journal).value().size(), 1u);
  // The insert differs in both name and hash, so the two checks after it would notice either one
  // being overwritten.
  expect_error(save_grant(journal, grant("r", "Other"), sha256_hex("y")), journal_unavailable());
  EXPECT_EQ(load_grant(journal, "r").value().name, "Agent");
  EXPECT_EQ(grant_token_hash(journal, "r").value(), sha256_hex("x"));

  // One unreadable body fails the whole list; the row is not silently skipped.
  sql("UPDATE grants SET body = 'not json' WHERE id = 'r'");
  EXPECT_EQ(list_grants(journal).error(), journal_unavailable());
}

TEST_F(JournalTest, AuditKeepsTheNewestThousand) {
  AgentJournal journal = open();
  const Grant g = grant("g");
  ASSERT_TRUE(append_audit(journal, g, "grant.create", "ok", std::nullopt, {}).has_value());
  auto first = recent_audit_entries(journal).value();
  ASSERT_EQ(first.size(), 1u);
  // Ids are handed out as strings although the table numbers its rows.
  EXPECT_EQ(first[0].at("id"), "1");
  EXPECT_TRUE(first[0].at("request_id").is_null());
  EXPECT_EQ(first[0].at("target_ids"), json::array());
  EXPECT_EQ(first[0].at("agent_name"), "Agent");
  const std::string time = first[0].at("time");
  // The last six characters of the time are its offset, which must be UTC.
  EXPECT_EQ(time.substr(time.size() - 6), "+00:00");

  // Adds 999 rows, 2 to 1000, directly in SQL, which brings the table to exactly 1000 entries
  // without a thousand calls. These bodies hold no id, so the id seen on entry 1000 below must
  // come from the row.
  sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO audit (grant_id, body) SELECT 'g', '{\"tool\":\"x\"}' FROM n; COMMIT;");
  // This is entry 1001, so the append also has to drop entry 1.
  ASSERT_TRUE(append_audit(journal, g, "mail_read", "ok", "req-1", {"5"}).has_value());
  auto entries = recent_audit_entries(journal).value();
  // The table keeps 1000 entries but a read returns the newest 200.
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries[0].at("id"), "1001");
  EXPECT_EQ(entries[0].at("request_id"), "req-1");
  EXPECT_EQ(entries[1].at("id"), "1000");

  // Joins count and smallest id in one text: 1000 rows left, starting at id 2.
  EXPECT_EQ(query("SELECT COUNT(*) || ',' || MIN(id) FROM audit"), "1000,2") << "the first entry is gone";
  ASSERT_TRUE(append_audit(journal, g, "mail_read", "ok", std::nullopt, {}).has_value());
  EXPECT_EQ(recent_audit_entries(journal).value()[0].at("id"), "1002") << "ids are never reused";
}

// A receipt moves from absent, to inserted without an outcome, to holding a result or an error.
// The digest stands for the request's arguments, and a lookup with another digest is a conflict in
// either stored state.
TEST_F(JournalTest, ReceiptStates) {
  AgentJournal journal = open();
  using Outcome = std::optional<ReceiptOutcome>;
  // An absent receipt is an empty optional, not an error, which tells the caller that the request
  // is new.
  EXPECT_EQ(lookup_receipt(journal, "g", "r1", "d1").value(), Outcome{});

  ASSERT_TRUE(insert_receipt(journal, "g", "r1", "d1").has_value());
  // A row without an outcome means the request was begun but its end is unknown, so it is reported
  // as interrupted and not as new.
  EXPECT_EQ(lookup_receipt(journal, "g", "r1", "d1").error(), interrupted_error());
  EXPECT_EQ(lookup_receipt(journal, "g", "r1", "d2").error(), argument_conflict());

  ASSERT_TRUE(store_receipt_outcome(journal, "g", "r1", json{{"status", "ok"}}).has_value());
  EXPECT_EQ(lookup_receipt(journal, "g", "r1", "d1").value(), Outcome(json{{"status", "ok"}}));
  EXPECT_EQ(lookup_receipt(journal, "g", "r1", "d2").error(), argument_conflict()) << "also with a result";

  // The quotes in the message must survive being stored as JSON, and the failure must come back
  // equal in all its fields.
  const CoreError failure = quillpost_core::core_error("NotFound", "Gone \"quoted\"", true);
  ASSERT_TRUE(insert_receipt(journal, "g", "r2", "d").has_value());
  ASSERT_TRUE(store_receipt_outcome(journal, "g", "r2", failure).has_value());
  EXPECT_EQ(lookup_receipt(journal, "g", "r2", "d").value(), Outcome(failure));

  // Resetting clears the outcome but keeps the row, so the next lookup says interrupted again, not
  // absent.
  ASSERT_TRUE(reset_receipt(journal, "g", "r2").has_value());
  EXPECT_EQ(lookup_receipt(journal, "g", "r2", "d").error(), interrupted_error());

  // Fills both columns at once, a state that storing one outcome would not show, to fix which of
  // them is read first.
  sql("UPDATE receipts SET result = '[1]', error = "
      "'{\"code\":\"Protocol\",\"message\":\"m\",\"retryable\":false}' "
      "WHERE request_id = 'r2'");
  EXPECT_EQ(lookup_receipt(journal, "g", "r2", "d").value(), Outcome(json::array({1}))) << "result wins";
  expect_error(insert_receipt(journal, "g", "r1", "d1"), journal_unavailable());
  // No row: storing an outcome or a reset changes nothing and succeeds.
  EXPECT_TRUE(store_receipt_outcome(journal, "g", "none", json(1)).has_value());
  EXPECT_TRUE(reset_receipt(journal, "g", "none").has_value());
}

TEST_F(JournalTest, ReceiptLimits) {
  AgentJournal journal = open();
  // Plants 9,999 receipts for one grant, so the next insert is the last one allowed.
  sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO receipts (grant_id, request_id, digest) SELECT 'full', 'r' || i, 'd' FROM n; COMMIT;");
  EXPECT_TRUE(insert_receipt(journal, "full", "r10000", "d").has_value()) << "the 10,000th";
  expect_error(insert_receipt(journal, "full", "r10001", "d"), history_limit_error());
  // The count is taken per grant, so a full history must not block another one.
  EXPECT_TRUE(insert_receipt(journal, "other", "r1", "d").has_value()) << "other grants are not affected";
}

// 192 MiB is 201,326,592 bytes, which is 49,152 pages of 4,096 bytes. The limit is inclusive: a
// receipt is accepted at 49,151 pages and refused at 49,152.
TEST_F(JournalTest, ReceiptStorageLimitAtOneHundredNinetyTwoMebibytes) {
  AgentJournal journal = open();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / kJournalFileName).c_str(), &db), SQLITE_OK);
  // Closes the second connection even when an ASSERT leaves the test early.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_db(db, sqlite3_close);
  // Turning synchronous off spares the many small inserts a disk flush each. It applies to this
  // connection alone, not to the journal's own.
  ASSERT_EQ(
      sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE filler (b BLOB)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const auto page_count = [db] {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  };
  // Gets close to the limit in one step. Each overflow page gives 4 of its bytes to a link, so the
  // blob needs about 49,048 pages, which leaves roughly a hundred to add singly.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO filler VALUES (zeroblob(49000 * 4096))", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_LT(page_count(), 49'151);
  // Rows of 4000 bytes fill one page each, so the file grows a page at a time up to the limit.
  bool checked_below = false;
  while (page_count() < 49'152) {
    // The receipt may fit into a page that already has room, leaving the count at 49,151. The flag
    // lets the next round go on to the filler insert instead of repeating the check.
    if (page_count() == 49'151 && !checked_below) {
      EXPECT_TRUE(insert_receipt(journal, "g", "below", "d").has_value()) << "49,151 pages";
      checked_below = true;
      continue;
    }
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO filler VALUES (zeroblob(4000))", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // Shows that the loop really stopped at 49,151 and did not step over it.
  EXPECT_TRUE(checked_below);
  EXPECT_EQ(page_count(), 49'152);
  expect_error(insert_receipt(journal, "g", "at", "d"), storage_limit_error());
}

TEST_F(JournalTest, RotationInvalidatesOnlyPendingApprovalsAndIsAllOrNothing) {
  AgentJournal journal = open();
  Grant g = grant("g");
  ASSERT_TRUE(save_grant(journal, g, sha256_hex("old")).has_value());
  const std::string pending =
      R"({"status":"pending","text":"t","html":"h","to":["a@b"],"cc":[],"bcc":[],"attachments":[],"subject":"s"})";
  // No columns are named, so the values rely on the table's order of id, grant_id and body. The
  // rows cover two pending approvals, one already decided, and one of another grant.
  sql("INSERT INTO approvals VALUES ('p1', 'g', '" + pending + "'), ('p2', 'g', '" + pending +
      "'), ('done', 'g', '{\"status\":\"rejected\",\"text\":\"t\"}'), ('other', 'h', '" + pending + "')");
  g.token_generation = 1;
  ASSERT_TRUE(rotate_grant_token(journal, g, sha256_hex("new")).has_value());
  EXPECT_EQ(grant_token_hash(journal, "g").value(), sha256_hex("new"));
  EXPECT_EQ(load_grant(journal, "g").value().token_generation, 1u);

  std::map<std::string, json> bodies;
  for (const char* id : {"p1", "p2", "done", "other"}) {
    bodies[id] = json::parse(query("SELECT body FROM approvals WHERE id = '" + std::string(id) + "'"));
  }
  for (const char* id : {"p1", "p2"}) {
    // Comparing the whole object shows that text, html, recipients and attachments are gone, while
    // the subject stays.
    EXPECT_EQ(bodies[id], (json{{"status", "invalidated"}, {"subject", "s"}})) << id;
  }
  EXPECT_EQ(bodies["done"].at("status"), "rejected");
  // An approval that was no longer pending is not touched, so even its text remains.
  EXPECT_EQ(bodies["done"].at("text"), "t");
  EXPECT_EQ(bodies["other"].at("status"), "pending");

  // A failing approvals update leaves the old hash in place.
  sql("INSERT INTO approvals VALUES ('p3', 'g', '" + pending +
      "');"
      "CREATE TRIGGER refuse BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // The earlier rotation left this grant no pending approval, so p3 is needed: the trigger fires
  // per updated row, and without a match nothing would fail.
  g.token_generation = 2;
  expect_error(rotate_grant_token(journal, g, sha256_hex("newer")), journal_unavailable());
  // The hash and the generation both keep the first rotation's values, so the grant change and the
  // approvals change are undone together.
  EXPECT_EQ(grant_token_hash(journal, "g").value(), sha256_hex("new"));
  EXPECT_EQ(load_grant(journal, "g").value().token_generation, 1u);
}

TEST_F(JournalTest, AtMostAHundredApprovalsWaitAndReviewedOnesLoseTheirContent) {
  AgentJournal journal = open();
  auto body = [](std::string grant, std::string status) {
    return json{{"grant_id", std::move(grant)}, {"status", std::move(status)},  {"text", "Body"},
                {"html", "<p>Body</p>"},        {"to", json::array()},          {"cc", json::array()},
                {"bcc", json::array()},         {"attachments", json::array()}, {"draft_id", "7"}};
  };
  // Odd numbers go to g1 and even ones to g2, 50 each, so neither grant reaches 100 alone.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(save_approval(journal, "a" + std::to_string(i), body(i % 2 ? "g1" : "g2", "pending")));
  }
  // The limit counts every grant's pending approvals together.
  auto refused = save_approval(journal, "a100", body("g3", "pending"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, texts::kTooManyPending);
  // The refused approval was not stored. A missing approval is reported as the journal's failure.
  EXPECT_EQ(load_approval(journal, "a100").error(), journal_unavailable());

  // A review's new status is stored even at the limit, without the message.
  ASSERT_TRUE(save_approval(journal, "a0", body("g2", "rejected")));
  auto reviewed = load_approval(journal, "a0");
  ASSERT_TRUE(reviewed);
  // The message fields are stripped on saving, though the caller passed them; the ids and the
  // status remain.
  EXPECT_EQ(*reviewed, (json{{"draft_id", "7"}, {"grant_id", "g2"}, {"status", "rejected"}}));
  // The rejection of a0 left 99 pending, so the same approval that was refused before now fits.
  EXPECT_TRUE(save_approval(journal, "a100", body("g3", "pending")));

  ASSERT_TRUE(invalidate_pending_approvals(journal, "g1"));
  auto waiting = approvals_with_status(journal, "pending");
  ASSERT_TRUE(waiting);
  // Invalidation removes the 50 of g1. What still waits is 49 of g2, since a0 was rejected, and
  // the one of g3.
  EXPECT_EQ(waiting->size(), 50U);

  // The three forms are a missing grant id, a grant id that is a number, and a value that is no
  // object. Only 50 approvals wait by now, so the pending limit cannot be what refuses them.
  for (const json& bad :
       {json{{"status", "pending"}}, json{{"grant_id", 7}, {"status", "pending"}}, json::array()}) {
    auto invalid = save_approval(journal, "bad", bad);
    ASSERT_FALSE(invalid) << bad.dump();
    EXPECT_EQ(invalid.error().message, texts::kInvalidApproval);
  }
}

TEST_F(JournalTest, SubmissionsCountOncePerRequestAndPerUtcDay) {
  AgentJournal journal = open();
  // This grant is never saved in the journal; recording works from the object passed in.
  Grant g = grant("g1");
  g.send_policy.daily_limit = 2;
  using std::chrono::hours;
  // 23:30 UTC on one day, and half an hour later the next day.
  const auto late =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + hours{23} + std::chrono::minutes{30};
  // This is 00:30 UTC on 15 March. The moments lie one hour apart, so a limit over the past 24
  // hours would still refuse the send, while a limit per calendar day starts again.
  const auto next_day = late + hours{1};
  const LocalId draft = LocalId::from_row(41);
  ASSERT_TRUE(record_submission(journal, g, "request-1", draft, late));
  ASSERT_TRUE(record_submission(journal, g, "request-1", draft, late));  // a retry, not a second send
  ASSERT_TRUE(record_submission(journal, g, "request-2", draft, late));
  // The retry of request-1 did not count, so two requests are on record and this third one meets
  // the limit of 2.
  auto limited = record_submission(journal, g, "request-3", draft, late);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, texts::kDailyLimit);
  EXPECT_TRUE(record_submission(journal, g, "request-3", draft, next_day));

  // The grant follows its own sends only while it stays as it was when it sent them.
  EXPECT_EQ(submission_exists(journal, g, draft), true);
  EXPECT_EQ(submission_exists(journal, g, LocalId::from_row(42)), false);
  // The changed name is held in this copy alone. The check therefore compares the grant passed in
  // with what was recorded at the time of sending.
  Grant renamed = g;
  renamed.name = "Renamed";
  EXPECT_EQ(submission_exists(journal, renamed, draft), false);
}

}  // namespace
}  // namespace quillpost_agents
