#pragma once

#include <chrono>
#include <expected>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// How long the busy handler sleeps on its `attempt`-th call (0 on the first call):
/// 2, 4, 8, 16, 32, 64 ms, then 100 ms for every later call.
std::chrono::milliseconds busy_wait_delay(int attempt);

/// The store's busy handler: sleeps `busy_wait_delay(attempt)` on the monotonic clock (an
/// interrupted sleep resumes for the time that remained) and always asks SQLite to retry, so
/// a connection waits as long as another connection or process holds the lock it needs.
bool busy_wait(int attempt);

/// Installs `busy_wait` as the connection's busy handler.
std::expected<void, StoreError> install_busy_handler(Database& db);

/// Prepares a connection: busy handler, then "PRAGMA journal_mode=WAL; PRAGMA
/// foreign_keys=ON; PRAGMA synchronous=FULL;". Errors: `Sql`.
std::expected<void, StoreError> init_connection(Database& db);

/// `init_connection`, then query_only set to 1. Errors: `Sql`.
std::expected<void, StoreError> init_reader_connection(Database& db);

/// The same as `init_connection`, for the writer pool. Errors: `Sql`.
std::expected<void, StoreError> init_writer_connection(Database& db);

/// Sets the connection's query_only pragma. Errors: `Sql`.
std::expected<void, StoreError> set_query_only(Database& db, bool enabled);

/// The pools' check before handing a connection out: "SELECT 1;". Errors: `Sql`.
std::expected<void, StoreError> test_pooled_connection(Database& db);

}  // namespace quillpost_store
