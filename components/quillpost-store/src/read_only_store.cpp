#include <sqlite3.h>

#include <variant>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_store/store.hpp"
#include "store_internal.hpp"

// A store opened only to read it, in a unit of its own: a program that only reads the store links none
// of the writer's start-up work (migrations, repairs, the blob store's clean-up) and none of what that
// work needs.

namespace quillpost_store {

namespace {

// The one connection of a read-only store: read-only at the file, so that nothing done through
// it (a checkpoint on closing included) can change the database.
std::expected<void, StoreError> init_read_only_connection(Database& db) {
  if (auto installed = install_busy_handler(db); !installed) return installed;
  return set_query_only(db, true);
}

std::expected<Database, StoreError> open_read_only_database(const std::filesystem::path& path) {
  auto db = QP_TRY(Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  QP_CHECK(init_read_only_connection(db));
  auto probe = QP_TRY(probe_schema_version(db));
  if (!std::holds_alternative<int>(probe) || std::get<int>(probe) != latest_schema_version) {
    return std::unexpected(StoreError::invalid("Store schema is not at this build's version"));
  }
  return db;
}

}  // namespace

std::expected<Store, StoreError> open_store_read_only(std::filesystem::path data_dir) {
  std::error_code ec;
  auto dir = std::filesystem::canonical(data_dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  auto database_path = dir / "quillpost.db";
  auto db = QP_TRY(open_read_only_database(database_path));

  PoolSettings settings;
  settings.max_size = 1;
  settings.min_idle = 1;
  settings.one_per_thread = true;
  settings.housekeeping = false;
  auto state = std::make_shared<StoreState>();
  state->data_dir = dir;
  state->readers =
      ConnectionPool::adopt(std::move(database_path), settings, &init_read_only_connection, std::move(db));
  state->read_only = true;
  state->changes = quillpost_platform::broadcast_channel<StoreChange>(change_channel_capacity).first;
  return Store(std::move(state));
}

}  // namespace quillpost_store
