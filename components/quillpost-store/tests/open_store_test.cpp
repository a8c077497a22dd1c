#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/parts/writer_gate.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_test_support/wait.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using testing::exec;
using testing::scalar;
using testing::text;

class OpenStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path data = dir.path() / "a" / "b" / "data";
  std::filesystem::path db_path = data / "quillpost.db";

  // A database file at `version`, built by the steps (not through the opening).
  Database prepared_at(int version) {
    std::filesystem::create_directories(data);
    return testing::database_at_version(db_path, version);
  }
};

TEST_F(OpenStoreTest, NewDirectoryIsCreatedProtectedAndCurrent) {
  std::filesystem::create_directories(data.parent_path());
  auto store = open_store(data);
  ASSERT_TRUE(store.has_value()) << store.error().debug_string();
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(store->data_dir(), std::filesystem::canonical(data));
  EXPECT_TRUE(std::filesystem::exists(data / "database-startup.lock"));
  auto reader = reader_connection(*store);
  EXPECT_EQ(scalar(reader->db(), "SELECT version FROM schema_version"), latest_schema_version);
  EXPECT_EQ(text(reader->db(), "SELECT value_json FROM settings WHERE key='internal.folder_sequence'"), "0");
}

TEST_F(OpenStoreTest, WiderModeIsNarrowedAndCurrentDatabaseKeepsItsData) {
  {
    auto store = open_store(data);
    ASSERT_TRUE(store.has_value());
    auto writer = writer_connection(*store);
    exec(writer->db(),
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
         "(1,'imap','A','a@x','#1','{}',0);"
         "INSERT INTO folders(id,account_id,name,full_path) VALUES (57,1,'F','F');");
  }
  ::chmod(data.c_str(), 0755);
  auto store = open_store(data);
  ASSERT_TRUE(store.has_value());
  struct stat info {};
  ::stat(data.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto reader = reader_connection(*store);
  EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM folders WHERE id=57"), 1);
  // The folder counter was brought up to the table's maximum by the opening.
  EXPECT_EQ(text(reader->db(), "SELECT value_json FROM settings WHERE key='internal.folder_sequence'"), "57");
}

TEST_F(OpenStoreTest, VersionsOutsideTheKnownRangeAreRefusedUntouched) {
  for (int version : {0, last_later_build_version + 1, 1000}) {
    {
      Database db = prepared_at(latest_schema_version);
      exec(db, "UPDATE schema_version SET version=" + std::to_string(version));
    }
    auto store = open_store(data);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), StoreError::invalid("Unsupported schema version"));
    Database db = testing::open_prepared(db_path);
    EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), version);
    db = Database();
    std::filesystem::remove_all(data);
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The tables exist but their version does not: the opening takes the database as new, and the version-1
// script stops at the first table that is already there. Its transaction is rolled back, so what the
// tables hold stays, and the next opening ends the same way.
TEST_F(OpenStoreTest, TablesWithoutTheirVersionEndTheOpeningAtTheTableThatIsThere) {
  struct Case {
    const char* what;
    const char* damage;
    bool earlier_files;  // the blob files and staging lock of the store beside it
    const char* sqlite_message;
  };
  const Case cases[] = {
      {"the version row deleted", "DELETE FROM schema_version", false, "table schema_version already exists"},
      {"the version table dropped", "DROP TABLE schema_version", false, "table accounts already exists"},
      {"the version table dropped beside the store's files", "DROP TABLE schema_version", true,
       "table accounts already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data);
    {
      Database db = prepared_at(latest_schema_version);
      exec(db,
           "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
           "(1,'imap','A','a@x','#1','{}',0);");
      exec(db, c.damage);
    }
    if (c.earlier_files) {
      std::filesystem::create_directories(data / "blobs" / "ab");
      std::ofstream(data / "blobs" / "ab" / "abcd") << "the body of a message";
      std::ofstream(data / "content-staging.lock").flush();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto store = open_store(data);
      ASSERT_FALSE(store.has_value());
      ASSERT_EQ(store.error().kind(), StoreErrorKind::Sql) << store.error().debug_string();
      ASSERT_NE(store.error().sql_error(), nullptr);
      EXPECT_EQ(store.error().sql_error()->message.value_or(""), c.sqlite_message);
    }
    Database db = testing::open_prepared(db_path);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name='schema_version'"),
              std::string_view(c.damage).starts_with("DELETE") ? 1 : 0);
  }
}

// An empty or missing database beside the files of an earlier store is refused and left as it is; with
// nothing beside it, an empty file is a new store.
TEST_F(OpenStoreTest, AnEmptyDatabaseBesideAnEarlierStoreIsRefusedUntouched) {
  const std::filesystem::path blob = data / "blobs" / "ab" / "cd" / ("abcd" + std::string(60, '0'));
  struct Case {
    const char* what;
    bool database;       // quillpost.db exists (empty)
    const char* header;  // SQL that leaves SQLite's header and no table in it (none: the file stays empty)
    bool blob;           // a blob file of the earlier store
    bool staging_lock;
    bool refused;
  };
  const Case cases[] = {
      {"an empty file beside a blob", true, nullptr, true, false, true},
      {"an empty file beside the lock of an earlier opening", true, nullptr, false, true, true},
      {"a file with a header and no tables beside a blob, as a connection's set-up leaves it", true,
       "PRAGMA journal_mode=WAL", true, false, true},
      {"a file with a header and no tables beside a blob, in the rollback journal's mode", true,
       "CREATE TABLE gone(x); DROP TABLE gone", true, false, true},
      {"no file beside a blob", false, nullptr, true, false, true},
      {"an empty file alone", true, nullptr, false, false, false},
      {"a file with a header and no tables alone", true, "CREATE TABLE gone(x); DROP TABLE gone", false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    if (c.database) std::ofstream(db_path).flush();
    if (c.header != nullptr) {
      Database db = Database::open(db_path).value();
      exec(db, c.header);
    }
    if (c.blob) {
      std::filesystem::create_directories(blob.parent_path());
      std::ofstream(blob) << "the body of a message";
    }
    if (c.staging_lock) std::ofstream(data / "content-staging.lock").flush();
    const std::string before = c.database ? file_bytes(db_path) : "";
    auto store = open_store(data);
    if (!c.refused) {
      ASSERT_TRUE(store.has_value()) << store.error().debug_string();
      EXPECT_EQ(scalar(reader_connection(*store)->db(), "SELECT version FROM schema_version"),
                latest_schema_version);
      continue;
    }
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), StoreErrorKind::Invalid);
    EXPECT_NE(store.error().message().find("quillpost.db is empty or missing"), std::string_view::npos);
    EXPECT_EQ(std::filesystem::exists(db_path), c.database);
    if (c.database && c.header == nullptr) {
      EXPECT_EQ(file_bytes(db_path) == before, true) << "the database was written";
    }
    if (c.header != nullptr) {
      // The connection was prepared (its journal mode set) before the refusal; no table was made.
      Database db = testing::open_prepared(db_path);
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master"), 0);
    }
    EXPECT_EQ(std::filesystem::exists(blob), c.blob);
    // Refused again on the next start: nothing was created that would let it through.
    EXPECT_FALSE(open_store(data).has_value());
  }
}

// A store that an earlier build carried past this build's version opens with its data and leaves the
// opening in the shape a new store has: the opening brings it back instead of refusing it.
TEST_F(OpenStoreTest, AStoreAnEarlierBuildLeftAtALaterVersionOpensWithItsData) {
  testing::TempDir fresh_dir;
  std::vector<std::string> fresh_objects;
  std::vector<std::string> fresh_messages;
  {
    auto fresh = open_store(fresh_dir.path());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().debug_string();
    auto reader = reader_connection(*fresh);
    fresh_objects = testing::schema_objects(reader->db());
    fresh_messages = testing::columns_of(reader->db(), "messages");
  }
  for (int version = latest_schema_version + 1; version <= last_later_build_version; ++version) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(data);
    {
      std::filesystem::create_directories(data);
      Database db = testing::database_of_later_build(db_path, version);
      exec(db,
           "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
           "(3,'corvane','C','c@x','#1','{}',0);"
           "INSERT INTO folders(id,account_id,name,full_path) VALUES (30,3,'In','In');"
           "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,subject) VALUES "
           "(1,3,30,0,'[]','Kept');");
    }
    auto store = open_store(data);
    ASSERT_TRUE(store.has_value()) << store.error().debug_string();
    auto reader = reader_connection(*store);
    EXPECT_EQ(scalar(reader->db(), "SELECT version FROM schema_version"), latest_schema_version);
    EXPECT_EQ(
        text(reader->db(), "SELECT kind||'/'||subject FROM messages JOIN accounts a ON a.id=account_id"),
        "corvane/Kept");
    EXPECT_EQ(testing::schema_objects(reader->db()), fresh_objects);
    EXPECT_EQ(testing::columns_of(reader->db(), "messages"), fresh_messages);
  }
}

TEST_F(OpenStoreTest, OlderDatabaseIsMigratedAndAFailedStepStopsTheOpening) {
  {
    Database db = prepared_at(8);
    exec(db,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
         "(3,'corvane','C','c@x','#1','{}',0);"
         "PRAGMA foreign_keys=0;"
         "INSERT INTO messages(id,account_id,folder_id,received_at,from_json) VALUES (1,3,404,0,'[]');");
  }
  auto broken = open_store(data);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), StoreError::invalid("Account migration broke references"));
  {
    Database db = testing::open_prepared(db_path);
    EXPECT_EQ(scalar(db, "SELECT version FROM schema_version"), 8);
    exec(db, "PRAGMA foreign_keys=0; DELETE FROM messages; PRAGMA foreign_keys=1;");
  }
  auto store = open_store(data);
  ASSERT_TRUE(store.has_value()) << store.error().debug_string();
  auto reader = reader_connection(*store);
  EXPECT_EQ(scalar(reader->db(), "SELECT version FROM schema_version"), latest_schema_version);
  EXPECT_EQ(text(reader->db(), "SELECT kind FROM accounts WHERE id=3"), "corvane");
}

// A read-only opening never migrates or repairs: a database at an older, a newer or no version is
// refused and every file of the directory keeps its bytes, and a missing store is not created.
TEST_F(OpenStoreTest, ReadOnlyOpeningRefusesAStoreNotAtThisVersionUntouched) {
  auto contents = [this] {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      // A reader of a database in WAL mode creates the shared index and an empty log if they are
      // missing; they hold no data and the next writer takes them over.
      const auto name = entry.path().filename().string();
      if (name == "quillpost.db-shm" || (name == "quillpost.db-wal" && entry.file_size() == 0)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // Sizes and digests keep a failure's message short.
      files[name] =
          std::to_string(bytes.str().size()) + ":" + std::to_string(std::hash<std::string>{}(bytes.str()));
    }
    return files;
  };
  struct Case {
    const char* name;
    int version;      // 0: an empty database, no tables
    std::string sql;  // then run on it
  };
  const std::vector<Case> cases = {
      {"older", latest_schema_version - 1, ""},
      {"newer", latest_schema_version,
       "UPDATE schema_version SET version=" + std::to_string(latest_schema_version + 1)},
      {"newer than any build wrote", latest_schema_version,
       "UPDATE schema_version SET version=" + std::to_string(last_later_build_version + 1)},
      {"no version row", latest_schema_version, "DELETE FROM schema_version"},
      {"no tables", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::filesystem::create_directories(data);
      Database db = c.version == 0 ? testing::open_prepared(db_path) : prepared_at(c.version);
      if (!c.sql.empty()) exec(db, c.sql);
    }
    const auto before = contents();
    auto store = open_store_read_only(data);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), StoreError::invalid("Store schema is not at this build's version"));
    EXPECT_EQ(contents(), before);
    std::filesystem::remove_all(data);
  }
  // Nothing there: neither the directory nor the database appears.
  EXPECT_FALSE(open_store_read_only(data).has_value());
  EXPECT_FALSE(std::filesystem::exists(data));
  std::filesystem::create_directories(data);
  EXPECT_FALSE(open_store_read_only(data).has_value());
  EXPECT_FALSE(std::filesystem::exists(db_path));
}

// A read-only opening of a current store starts no thread and leaves the directory as it found it
// (no start-up lock file, no repairs).
TEST_F(OpenStoreTest, ReadOnlyOpeningStartsNoThreadAndWritesNothing) {
  ASSERT_TRUE(open_store(data).has_value());
  {
    Database db = testing::open_prepared(db_path);
    exec(db, "INSERT INTO settings VALUES('internal.sync_staging.7','true')");
  }
  std::filesystem::remove(data / "database-startup.lock");
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = threads();
  {
    auto store = open_store_read_only(data);
    ASSERT_TRUE(store.has_value()) << store.error().debug_string();
    EXPECT_EQ(threads(), before);
    auto reader = reader_connection(*store);
    ASSERT_TRUE(reader.has_value()) << reader.error().debug_string();
    EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM settings WHERE key='internal.sync_staging.7'"), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(data / "database-startup.lock"));
  Database db = testing::open_prepared(db_path);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM settings WHERE key='internal.sync_staging.7'"), 1);
}

TEST_F(OpenStoreTest, InterruptedMailDeltaIsRecountedAndItsMarkerRemoved) {
  {
    Database db = prepared_at(latest_schema_version);
    exec(db,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
         "(1,'imap','A','a@x','#1','{}',0),(2,'imap','B','b@x','#1','{}',0);"
         "INSERT INTO folders(id,account_id,name,full_path,total_count,unread_count) VALUES "
         "(10,1,'In','In',99,99),(20,2,'In','In',77,77);"
         "INSERT INTO messages(account_id,folder_id,received_at,from_json,seen) VALUES "
         "(1,10,0,'[]',0),(1,10,0,'[]',1),(2,20,0,'[]',0);"
         "INSERT INTO settings VALUES ('internal.sync_staging.1','true'),"
         "('internal.sync_staging_folders.1','[10]');");
  }
  auto store = open_store(data);
  ASSERT_TRUE(store.has_value());
  auto reader = reader_connection(*store);
  EXPECT_EQ(text(reader->db(), "SELECT total_count||'/'||unread_count FROM folders WHERE id=10"), "2/1");
  EXPECT_EQ(text(reader->db(), "SELECT total_count||'/'||unread_count FROM folders WHERE id=20"), "77/77");
  EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM settings WHERE key LIKE 'internal.sync_staging%'"), 0)
      << "the marker and its list of folders both go";
}

TEST_F(OpenStoreTest, LeftoverStagingIsReleasedAndCollected) {
  blobs::Fingerprint staged{};
  blobs::Fingerprint unreferenced{};
  {
    auto store = open_store(data);
    ASSERT_TRUE(store.has_value());
    std::vector<std::uint8_t> a{'s'};
    std::vector<std::uint8_t> b{'u'};
    staged = blobs::put_blob(*store, a).value();
    unreferenced = blobs::put_blob(*store, b).value();
    QP_ASSERT_OK(blobs::release_blob(*store, unreferenced));
  }
  auto unreferenced_survives = [&] { return std::filesystem::exists(blobs::blob_path(data, unreferenced)); };
  // No staging rows: no collection runs, the unreferenced blob stays for later.
  ASSERT_TRUE(open_store(data).has_value());
  EXPECT_TRUE(unreferenced_survives());
  {
    Database db = testing::open_prepared(db_path);
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(db).execute(
        "INSERT INTO cache_staging(id,hash,created_at) VALUES ('s1',?1,0)", BlobParam{staged.bytes}));
  }
  auto store = open_store(data);
  ASSERT_TRUE(store.has_value());
  EXPECT_FALSE(std::filesystem::exists(blobs::blob_path(data, staged)));
  EXPECT_FALSE(unreferenced_survives());
  auto reader = reader_connection(*store);
  EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM blobs"), 0);
  EXPECT_EQ(scalar(reader->db(), "SELECT count(*) FROM cache_staging"), 0);
}

TEST_F(OpenStoreTest, HandlesOfOneDirectoryShareTheirGate) {
  auto first = open_store(data);
  auto second = open_store(data / ".");
  auto other = open_store(dir.path() / "other");
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(&first->writer_gate(), &second->writer_gate());
  EXPECT_NE(&first->writer_gate(), &other->writer_gate());
}

// ---- two processes ----------------------------------------------------------------------------

struct Helper {
  pid_t pid = -1;
  int output = -1;
};

Helper start_helper(const std::filesystem::path& data_dir) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(QP_STORE_OPEN_HELPER, QP_STORE_OPEN_HELPER, data_dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return Helper{pid, fds[0]};
}

// Waits for the helper to end and returns its exit status and everything it printed.
std::pair<int, std::string> finish_helper(Helper helper) {
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(helper.output, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(helper.output);
  int status = 0;
  ::waitpid(helper.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Whether `pid` waits for an flock on the file with inode `inode`, as the kernel reports it.
bool waits_for_lock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string who = " " + std::to_string(pid) + " ";
  const std::string what = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(who) != std::string::npos && line.find(what) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(OpenStoreTest, SecondProcessWaitsForTheStartupLock) {
  std::filesystem::create_directories(data);
  auto lock = LockFile::open(data / "database-startup.lock", 0666);
  ASSERT_TRUE(lock.has_value());
  QP_ASSERT_OK(lock->lock_exclusive());
  struct stat info {};
  ASSERT_EQ(::fstat(lock->fd(), &info), 0);

  Helper helper = start_helper(data);
  // The helper needs a moment to start.
  const bool waiting =
      quillpost_test_support::wait_until([&] { return waits_for_lock(helper.pid, info.st_ino); },
                                         std::chrono::seconds(30), std::chrono::milliseconds(10));
  EXPECT_TRUE(waiting);
  // While it waits it has not touched the database.
  EXPECT_FALSE(std::filesystem::exists(db_path));
  lock->close();

  auto [status, out] = finish_helper(helper);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("version " + std::to_string(latest_schema_version)), std::string::npos) << out;
}

// Without the lock, processes racing on a new directory would each find no schema and try to
// create it; with it, every one of them opens the current schema.
TEST_F(OpenStoreTest, ProcessesRacingOnANewDirectoryAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    auto fresh = dir.path() / ("race" + std::to_string(round));
    std::vector<Helper> helpers;
    for (int i = 0; i < 4; ++i) helpers.push_back(start_helper(fresh));
    for (auto& helper : helpers) {
      auto [status, out] = finish_helper(helper);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("version " + std::to_string(latest_schema_version)), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace quillpost_store
