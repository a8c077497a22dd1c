/*
 * Gives the store's tests temporary directories, short query helpers that fail the running test on
 * error, a counter of disk syncs on write-ahead logs, and databases in chosen schema states. The
 * query helpers reach SQL through raw_sql on a connection the caller owns. The counter works a
 * level lower: it puts its own file layer in front of SQLite's default one, so it has to exist
 * before the connections it should watch are opened. The schema builders begin with open_prepared
 * and run one script after another on that connection.
 */
#include "test_support.hpp"

#include <atomic>
#include <random>

#include <sqlite3.h>
#include <unistd.h>

#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "schema_sql.hpp"

namespace quillpost_store::testing {

TempDir::TempDir() {
  // The counter keeps directories of one process apart; the process id and the random number do so
  // for test processes running side by side.
  static std::atomic<int> counter{0};
  std::random_device random;
  path_ =
      std::filesystem::temp_directory_path() / ("qp-store-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, and without the owner's rights its
  // content could not be deleted. Both calls use the error_code form because a destructor must not
  // throw, so a failed removal is passed over in silence.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

Database open_prepared(const std::filesystem::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.has_value()) << db.error().debug_string();
  auto prepared = init_connection(*db);
  // The text after the expectation is evaluated only when it fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return std::move(*db);
}

std::int64_t scalar(Database& db, const std::string& sql) {
  auto value = quillpost_store::testing::raw_sql(db).query_value<std::int64_t>(sql);
  EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().debug_string();
  // The -1 lets the test go on after a failed query and cannot be mistaken for a row count.
  return value.value_or(-1);
}

std::string text(Database& db, const std::string& sql) {
  auto value = quillpost_store::testing::raw_sql(db).query_value<std::string>(sql);
  EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().debug_string();
  return value.value_or("");
}

void exec(Database& db, const std::string& sql) {
  auto done = quillpost_store::testing::raw_sql(db).execute_batch(sql);
  EXPECT_TRUE(done.has_value()) << sql << ": " << done.error().debug_string();
}

std::string query_plan(Database& db, const std::string& sql) {
  std::string out;
  // The prefix makes SQLite describe the statement instead of running it, so a plan can be asked
  // for even for a statement that writes.
  auto stmt = quillpost_store::testing::raw_sql(db).prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt.has_value());
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    // Leaves the loop at the end of the rows and also on an error, which the expectation above has
    // already reported.
    if (!row || !*row) break;
    // The columns of a plan row are id, parent, an unused one and the detail text, hence index 3.
    auto detail = stmt->get<std::string>(3);
    if (!out.empty()) out.append("; ");
    out.append(detail.value_or("?"));
  }
  return out;
}

// ---- the counting file layer ---------------------------------------------------------------------

namespace {

// The layer's file: its own methods first, SQLite's file right behind it.
struct CountedFile {
  // Must stay the first member: SQLite knows the file by a sqlite3_file pointer to the start of
  // this object, and the casts back to CountedFile need the same address.
  sqlite3_file base;
  sqlite3_file* real;
  // Set once when the file is opened; it decides whether a sync of this file is counted.
  bool log;
};

// Atomic because connections on several threads may sync at the same time.
std::atomic<int> log_sync_count{0};
sqlite3_vfs* own_layer = nullptr;  // SQLite's default layer at the counter's start
// Has static storage because SQLite keeps the pointer it was registered with, and connections
// opened through the layer go on using it.
sqlite3_vfs counting_layer{};

// Each forwarding method below calls through this file and also passes it on, since the default
// layer expects its own struct there and not the wrapper.
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file)->real; }

int counted_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int counted_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), out, n, at);
}
int counted_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xWrite(real_of(f), in, n, at);
}
int counted_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int counted_sync(sqlite3_file* f, int flags) {
  const auto* file = reinterpret_cast<CountedFile*>(f);
  // Counts before passing the call on, so a sync that fails is counted as well.
  if (file->log) ++log_sync_count;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int counted_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int counted_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int counted_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int counted_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int counted_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int counted_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int counted_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int counted_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int counted_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void counted_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int counted_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
int counted_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
int counted_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), at, page);
}

// The entries are positional and must follow the order of sqlite3_io_methods. Version 3 tells
// SQLite that the shared-memory methods, which write-ahead logging uses, and the two fetch methods
// are there as well.
const sqlite3_io_methods counted_methods{3,
                                         &counted_close,
                                         &counted_read,
                                         &counted_write,
                                         &counted_truncate,
                                         &counted_sync,
                                         &counted_file_size,
                                         &counted_lock,
                                         &counted_unlock,
                                         &counted_check_reserved,
                                         &counted_file_control,
                                         &counted_sector_size,
                                         &counted_characteristics,
                                         &counted_shm_map,
                                         &counted_shm_lock,
                                         &counted_shm_barrier,
                                         &counted_shm_unmap,
                                         &counted_fetch,
                                         &counted_unfetch};

// Opens the real file in the memory directly behind the wrapper. SQLite allocates szOsFile bytes
// for a file, and the constructor below raised that number to fit both. If CountedFile takes 24
// bytes, the real file starts 24 bytes after f.
int counted_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<CountedFile*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = own_layer->xOpen(own_layer, name, file->real, flags, out_flags);
  // Without methods of its own the file was never opened, and SQLite does not close it.
  file->base.pMethods = file->real->pMethods != nullptr ? &counted_methods : nullptr;
  return rc;
}

}  // namespace

SyncCounter::SyncCounter() {
  // A null name asks for the current default layer. It has to be read before the registration
  // below, which makes the counting layer the default.
  own_layer = sqlite3_vfs_find(nullptr);
  EXPECT_GE(own_layer->iVersion, 1);
  EXPECT_GE(own_layer->szOsFile, 1);
  // Starts from a full copy, so that everything except opening, such as deleting files or reading
  // the clock, still runs SQLite's own functions with their own data pointer.
  counting_layer = *own_layer;
  counting_layer.zName = "quillpost-counting";
  // This link belongs to SQLite's list of layers, so the copied value is cleared before the new
  // layer joins the list.
  counting_layer.pNext = nullptr;
  counting_layer.szOsFile = static_cast<int>(sizeof(CountedFile)) + own_layer->szOsFile;
  counting_layer.xOpen = &counted_open;
  // The 1 makes this layer the default, so connections that name no layer go through it.
  EXPECT_EQ(sqlite3_vfs_register(&counting_layer, 1), SQLITE_OK);
  reset();
}

SyncCounter::~SyncCounter() {
  sqlite3_vfs_unregister(&counting_layer);
  // Registering a known layer again is allowed and makes it the default. Without this, SQLite
  // would itself choose which remaining layer becomes the default after the removal.
  sqlite3_vfs_register(own_layer, 1);
}

int SyncCounter::log_syncs() const { return log_sync_count; }
void SyncCounter::reset() { log_sync_count = 0; }

}  // namespace quillpost_store::testing

#include "quillpost_store/parts/migrations.hpp"

namespace quillpost_store::testing {

Database database_at_version(const std::filesystem::path& path, int version) {
  Database db = open_prepared(path);
  // Takes the long way through version 1 and the migrations instead of creating the wanted schema
  // at once, so tests get the tables as an upgraded database would have them.
  auto created = create_schema_v1(db);
  EXPECT_TRUE(created.has_value()) << created.error().debug_string();
  auto migrated = migrate_schema(db, 1, version);
  EXPECT_TRUE(migrated.has_value()) << migrated.error().debug_string();
  return db;
}

namespace {

// The accounts table as versions 31 to 33 kept it: the table this build brings them back to, without its
// fixed kinds, beside a table of the known kinds and two triggers that refuse any other.
std::string accounts_with_kind_table() {
  // Built by cutting two pieces out of the later script. Both must occur there letter for letter:
  // find would otherwise return npos and erase would throw std::out_of_range, so a change to that
  // script shows up here at once.
  std::string rebuild(schema_sql::later_build_accounts);
  const std::string_view check =
      " CHECK (kind IN ('corvane','ews','imap','caldav','pop3','gmail','graph','local'))";
  rebuild.erase(rebuild.find(check), check.size());
  // Left in, this statement would drop the table of kinds that the returned script creates first
  // and that its triggers read.
  const std::string_view drop = "DROP TABLE account_kinds;";
  rebuild.erase(rebuild.find(drop), drop.size());
  return "CREATE TABLE account_kinds (store_text TEXT PRIMARY KEY) WITHOUT ROWID;"
         "INSERT INTO account_kinds VALUES "
         "('corvane'),('ews'),('imap'),('caldav'),('pop3'),('gmail'),('graph'),('local');" +
         rebuild +
         "CREATE TRIGGER accounts_kind_insert BEFORE INSERT ON accounts WHEN NOT EXISTS (SELECT 1 FROM "
         "account_kinds WHERE store_text=NEW.kind) BEGIN SELECT RAISE(ABORT, 'Unknown account kind'); END;"
         "CREATE TRIGGER accounts_kind_update BEFORE UPDATE OF kind ON accounts WHEN NOT EXISTS (SELECT 1 "
         "FROM account_kinds WHERE store_text=NEW.kind) BEGIN SELECT RAISE(ABORT, 'Unknown account kind'); "
         "END;";
}

void later_build_script(Database& db, std::string_view script) {
  auto ran = quillpost_store::testing::raw_sql(db).execute_batch(
      "PRAGMA foreign_keys=0; BEGIN IMMEDIATE; " + std::string(script) + " COMMIT; PRAGMA foreign_keys=1;");
  EXPECT_TRUE(ran.has_value()) << ran.error().debug_string();
}

}  // namespace

Database database_of_later_build(const std::filesystem::path& path, int version) {
  EXPECT_GT(version, latest_schema_version);
  EXPECT_LE(version, last_later_build_version);
  // Starts from this build's newest schema and adds, in rising order, what the later versions
  // changed. Version 30 gets just the list indexes and its number. Version 33 also gets the table
  // of kinds and the search column. Version 35 gets all of these and then the later accounts
  // script, which drops the table of kinds again and brings back the fixed kinds.
  Database db = database_at_version(path, latest_schema_version);
  auto indexed = add_list_indexes(db);
  EXPECT_TRUE(indexed.has_value()) << indexed.error().debug_string();
  if (version >= 31) later_build_script(db, accounts_with_kind_table());
  if (version >= 32) later_build_script(db, "ALTER TABLE messages ADD COLUMN search_terms_json TEXT;");
  if (version >= 34) later_build_script(db, schema_sql::later_build_accounts);
  // Comes last and sets the number directly, whatever version the steps before it left in the
  // table.
  later_build_script(db, "UPDATE schema_version SET version=" + std::to_string(version) + ";");
  return db;
}

std::vector<std::string> schema_objects(Database& db) {
  std::vector<std::string> out;
  // Gives entries such as table:accounts, sorted by that whole text, so indexes come before tables
  // and tables before triggers. The four names left out are tables SQLite's full-text search
  // creates for messages_fts by itself; messages_fts is not filtered out.
  auto stmt = quillpost_store::testing::raw_sql(db).prepare(
      "SELECT type||':'||name FROM sqlite_master WHERE type IN ('table','index','trigger') AND "
      "name NOT LIKE 'sqlite_%' AND name NOT IN "
      "('messages_fts_data','messages_fts_idx','messages_fts_docsize','messages_fts_config') ORDER BY 1");
  EXPECT_TRUE(stmt.has_value());
  while (stmt->step().value_or(false)) out.push_back(stmt->get<std::string>(0).value());
  return out;
}

std::vector<std::string> columns_of(Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt =
      quillpost_store::testing::raw_sql(db).prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_all(table).has_value());
  while (stmt->step().value_or(false)) out.push_back(stmt->get<std::string>(0).value());
  return out;
}

}  // namespace quillpost_store::testing
