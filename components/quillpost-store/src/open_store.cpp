#include <sys/stat.h>
#include "quillpost_platform/result.hpp"

#include <cerrno>
#include <variant>

#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "store_internal.hpp"

namespace quillpost_store {

namespace {

PoolSettings reader_pool_settings() {
  PoolSettings settings;
  settings.max_size = 8;
  settings.min_idle = 1;
  settings.one_per_thread = true;
  return settings;
}

PoolSettings writer_pool_settings() {
  PoolSettings settings;
  settings.max_size = 1;
  settings.min_idle = 1;
  return settings;
}

std::expected<std::filesystem::path, StoreError> prepare_directory(const std::filesystem::path& dir) {
  if (dir.native().find('\0') != std::string::npos) {
    return std::unexpected(StoreError::io_errno(EINVAL));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(StoreError::io_errno(errno));
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  return canonical;
}

// Runs `body` in one "BEGIN IMMEDIATE" transaction on the start-up connection.
template <class Body>
std::expected<void, StoreError> immediate(Database& db, Body&& body) {
  auto run = [&]() -> std::expected<void, StoreError> {
    if (auto begun = begin_immediate(db); !begun) return begun;
    if (auto done = body(); !done) return done;
    return commit_transaction(db);
  };
  auto result = run();
  if (!result) rollback_if_in_transaction(db);
  return result;
}

// An empty (or missing) database where an earlier store lived is damage, not a new user: starting over
// would hide every message and orphan the blob files, which the next collection would delete.
constexpr char kEmptyBesideEarlierStore[] =
    "The mail database quillpost.db is empty or missing, but the files of an earlier store are still in its "
    "folder. "
    "Quillpost did not start over and changed nothing: restore quillpost.db from a backup, or move the "
    "folder aside to start with a new store.";

// Signs of an earlier store in the data directory: a finished opening leaves content-staging.lock, and
// the blob store keeps its files under blobs/.
bool earlier_store_present(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir / "content-staging.lock", ec)) return true;
  std::filesystem::recursive_directory_iterator it(dir / "blobs", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// Prepares the connection, reads what the database holds and brings it to the current version. A
// schema_version table without its row, or tables without that table, count as a new database: the
// version-1 script then fails on the tables that are there, and the opening ends with that error.
std::expected<void, StoreError> bring_schema_current(Database& db, const std::filesystem::path& dir) {
  QP_CHECK(init_connection(db));
  auto probe = QP_TRY(probe_schema_version(db));
  int from = 0;
  if (std::holds_alternative<SchemaProbe>(probe)) {
    if (std::get<SchemaProbe>(probe) == SchemaProbe::New && earlier_store_present(dir)) {
      return std::unexpected(StoreError::invalid(kEmptyBesideEarlierStore));
    }
  } else {
    from = std::get<int>(probe);
    // A version that earlier builds of this program wrote beyond this build's is brought back to it, so
    // that their users' stores open with everything in them.
    if (from > latest_schema_version && from <= last_later_build_version) {
      QP_CHECK(bring_later_build_back(db, from));
      from = latest_schema_version;
    }
    if (from < 1 || from > latest_schema_version) {
      return std::unexpected(StoreError::invalid("Unsupported schema version"));
    }
  }
  if (from == 0) {
    if (auto created = create_schema_v1(db); !created) return created;
    from = 1;
  }
  QP_CHECK(migrate_schema(db, from, latest_schema_version));
  return add_list_indexes(db);
}

std::expected<void, StoreError> finish_interrupted_deltas(Database& db) {
  std::vector<std::int64_t> accounts;
  {
    auto stmt =
        QP_TRY(raw_sql(db).prepare("SELECT id FROM accounts WHERE EXISTS(SELECT 1 FROM settings WHERE "
                                   "key='internal.sync_staging.'||accounts.id)"));
    for (;;) {
      auto row = QP_TRY(stmt.step());
      if (!row) break;
      auto id = QP_TRY(stmt.get<std::int64_t>(0));
      accounts.push_back(id);
    }
  }
  for (auto account : accounts) {
    auto done = immediate(db, [&]() -> std::expected<void, StoreError> {
      if (auto recounted = recount_folder_totals(db, account); !recounted) return recounted;
      // With the marker goes the list of the folders it left uncounted, all of them counted now.
      QP_CHECK(raw_sql(db).execute("DELETE FROM settings WHERE key IN (?1,?2)",
                                   "internal.sync_staging." + std::to_string(account),
                                   "internal.sync_staging_folders." + std::to_string(account)));
      return {};
    });
    if (!done) return done;
  }
  return {};
}

}  // namespace

std::expected<Store, StoreError> open_store(std::filesystem::path data_dir) {
  auto dir = QP_TRY(prepare_directory(data_dir));

  // Held until the handle is assembled: openings of this directory run one at a time.
  auto startup_lock = QP_TRY(LockFile::open(dir / "database-startup.lock", 0666));
  QP_CHECK(startup_lock.lock_exclusive());

  auto gate = QP_TRY(writer_gate_for(dir));
  // No write of this process may interleave with the migrations and repairs.
  auto ticket = QP_TRY((gate)->acquire());

  const auto database_path = dir / "quillpost.db";
  // Checked before the database is opened: setting up a connection writes a header into an empty file.
  std::error_code ec;
  const auto size = std::filesystem::file_size(database_path, ec);
  const bool empty = ec ? ec == std::errc::no_such_file_or_directory : size == 0;
  if (empty && earlier_store_present(dir)) {
    return std::unexpected(StoreError::invalid(kEmptyBesideEarlierStore));
  }
  auto db = QP_TRY(Database::open(database_path));
  QP_CHECK(bring_schema_current(db, dir));

  QP_CHECK(immediate(db, [&]() -> std::expected<void, StoreError> {
    QP_CHECK(next_local_id(db, LocalIdKind::Folder, 0));
    return {};
  }));

  const auto released_staging = QP_TRY(content_cache::release_staging(db, dir));

  QP_CHECK(finish_interrupted_deltas(db));

  auto readers =
      QP_TRY(ConnectionPool::build(database_path, reader_pool_settings(), &init_reader_connection));
  // The start-up connection goes on as the writer's: a new one would read the whole schema again.
  QP_CHECK(init_writer_connection(db));
  auto writer =
      ConnectionPool::adopt(database_path, writer_pool_settings(), &init_writer_connection, std::move(db));

  auto state = std::make_shared<StoreState>();
  state->data_dir = dir;
  state->readers = std::move(readers);
  state->writer = std::move(writer);
  state->gate = std::move(gate);
  // Nobody listens yet: the first receiver is dropped and listeners subscribe later.
  state->changes = quillpost_platform::broadcast_channel<StoreChange>(change_channel_capacity).first;
  Store store(std::move(state));

  ticket.release();
  startup_lock.close();

  if (released_staging > 0) {
    QP_CHECK(blobs::collect_garbage(store));
  }
  return store;
}

}  // namespace quillpost_store
