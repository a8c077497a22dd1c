#pragma once
// The store's two transaction helpers: `run_read_transaction` (one snapshot on a reader connection)
// and `run_write_transaction` (the writer, its ticket and the change notices). Store operations open
// their transactions through these rather than by hand. The connections they run on come with them:
// `Database` and `Statement`, the reader and writer connections, the pools and the writer gate.

#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/connection_pool.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/parts/writer_gate.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// "BEGIN IMMEDIATE". Errors: `Sql`.
std::expected<void, StoreError> begin_immediate(Database& db);

/// "BEGIN DEFERRED". Errors: `Sql`.
std::expected<void, StoreError> begin_deferred(Database& db);

/// "COMMIT"; when the connection is still inside a transaction afterwards, "ROLLBACK" and the
/// COMMIT's error. Errors: `Sql`.
std::expected<void, StoreError> commit_transaction(Database& db);

/// "ROLLBACK" when the connection is inside a transaction; a failure of it is ignored.
void rollback_if_in_transaction(Database& db);

/// The store's read pattern: a reader connection, "BEGIN DEFERRED", `body(db)`, "ROLLBACK" and the
/// connection given back outside any transaction. Every statement of `body` sees the same snapshot of
/// the database: writes committed meanwhile by others are not seen. A reader cannot write, so ending
/// with "ROLLBACK" loses nothing, whatever `body` answered. `body` returns
/// `std::expected<T, StoreError>` and is not run when the connection or the "BEGIN" fails.
/// Errors: the reader's (`Pool`, `Sql`), the "BEGIN"'s `Sql`, and `body`'s.
template <class Body>
auto run_read_transaction(const Store& store, Body&& body) -> std::invoke_result_t<Body&, Database&> {
  using Result = std::invoke_result_t<Body&, Database&>;
  auto reader = QP_TRY(reader_connection(store));
  Database& db = reader.db();
  if (auto begun = begin_deferred(db); !begun) {
    rollback_if_in_transaction(db);
    return std::unexpected(begun.error());
  }
  Result result = body(db);
  rollback_if_in_transaction(db);
  return result;
}

/// Change notices collected by a write and sent only after it committed.
using PendingChanges = std::vector<StoreChange>;

/// The store's write pattern: writer ticket and connection, "BEGIN IMMEDIATE", `body(db,
/// changes)`, "COMMIT" (or "ROLLBACK" on any failure), the connection and ticket given back,
/// and only then, after a successful commit, the collected notices broadcast in order.
/// `body` returns `std::expected<T, StoreError>`.
template <class Body>
auto run_write_transaction(const Store& store, Body&& body)
    -> std::invoke_result_t<Body&, Database&, PendingChanges&> {
  using Result = std::invoke_result_t<Body&, Database&, PendingChanges&>;
  PendingChanges changes;
  Result result = [&]() -> Result {
    auto writer = QP_TRY(writer_connection(store));
    Database& db = writer.db();
    if (auto begun = begin_immediate(db); !begun) {
      rollback_if_in_transaction(db);
      return std::unexpected(begun.error());
    }
    Result inner = body(db, changes);
    if (!inner) {
      rollback_if_in_transaction(db);
      return inner;
    }
    QP_CHECK(commit_transaction(db));
    return inner;
  }();
  if (result) {
    for (auto& change : changes) broadcast_change(store, std::move(change));
  }
  return result;
}

}  // namespace quillpost_store
