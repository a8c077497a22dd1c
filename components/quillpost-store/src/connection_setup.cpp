#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_platform/result.hpp"
#include "raw_sql_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace quillpost_store {

namespace {

int busy_handler_entry(void*, int attempt) { return busy_wait(attempt) ? 1 : 0; }

}  // namespace

std::chrono::milliseconds busy_wait_delay(int attempt) {
  int n = std::clamp(attempt, 0, 6);
  return std::chrono::milliseconds(std::min(2 << n, 100));
}

bool busy_wait(int attempt) {
  auto delay = busy_wait_delay(attempt);
  timespec request{};
  request.tv_sec = static_cast<time_t>(delay.count() / 1000);
  request.tv_nsec = static_cast<long>((delay.count() % 1000) * 1'000'000);
  timespec remaining{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) {
    request = remaining;
  }
  return true;
}

std::expected<void, StoreError> install_busy_handler(Database& db) {
  int rc = sqlite3_busy_handler(db.handle(), &busy_handler_entry, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db.error_from(rc));
  return {};
}

std::expected<void, StoreError> init_connection(Database& db) {
  if (auto installed = install_busy_handler(db); !installed) return installed;
  return raw_sql(db).execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
}

std::expected<void, StoreError> init_reader_connection(Database& db) {
  if (auto base = init_connection(db); !base) return base;
  return set_query_only(db, true);
}

std::expected<void, StoreError> init_writer_connection(Database& db) {
  if (auto base = init_connection(db); !base) return base;
  // The writer touches rows and index pages all over a large store (a first sync updates every message
  // row and its indexes); SQLite's default cache of 2 MiB sends nearly each of those reads to the
  // system. 16 MiB keeps the upper levels of every index and the hot rows of a large mailbox at hand,
  // and stays a small part of what a first sync may hold (more measured no faster at 40,000 messages).
  //
  // The log is copied back into the database file once it holds 4,000 pages (16 MiB), not SQLite's
  // 1,000: a first sync's commit of a group of bodies writes more than 1,000 pages, so each commit
  // copied the log and waited for the file to be made durable. Copied a quarter as often, a page that
  // several commits changed (an index's upper levels, the search index's structure) is copied once.
  return raw_sql(db).execute_batch("PRAGMA cache_size=-16384; PRAGMA wal_autocheckpoint=4000;");
}

// Both run at every checkout of a pooled connection: as single statements they come off the
// connection's shelf instead of being compiled each time.
std::expected<void, StoreError> set_query_only(Database& db, bool enabled) {
  // Setting the flag, even to the value it already has, makes SQLite compile every statement of the
  // connection again at its next use: it is set only when it changes.
  const auto current = QP_TRY(raw_sql(db).query_value<std::int64_t>("PRAGMA query_only"));
  if ((current != 0) == enabled) return {};
  QP_CHECK(raw_sql(db).execute(enabled ? "PRAGMA query_only=1" : "PRAGMA query_only=0"));
  return {};
}

std::expected<void, StoreError> test_pooled_connection(Database& db) {
  QP_CHECK(raw_sql(db).query_value<std::int64_t>("SELECT 1"));
  return {};
}

}  // namespace quillpost_store
