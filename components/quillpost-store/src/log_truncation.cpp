#include "quillpost_store/log_truncation.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_store {

namespace {

// The busy handler while the log is truncated: the store's waits, given up after about half a second
// (2 + 4 + ... + 64 ms, then 100 ms steps) instead of waiting as long as a reader holds an older state.
int bounded_busy_wait(void*, int attempt) {
  constexpr int kAttempts = 10;
  if (attempt >= kAttempts) return 0;
  return busy_wait(attempt) ? 1 : 0;
}

}  // namespace

std::expected<bool, StoreError> truncate_log(const Store& store) {
  if (store.is_read_only()) return false;
  std::filesystem::path log = store.database_path();
  log += "-wal";
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(log, error);
  if (error || size < kLogTruncateBytes) return false;
  auto writer = QP_TRY(writer_connection(store));
  Database& db = writer.db();
  int rc = sqlite3_busy_handler(db.handle(), &bounded_busy_wait, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db.error_from(rc));
  rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  auto restored = install_busy_handler(db);
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) return std::unexpected(db.error_from(rc));
  QP_CHECK(std::move(restored));
  return true;
}

}  // namespace quillpost_store
