/*
 * Hands out pooled connections in three modes and supplies the SQL that opens and closes
 * transactions. Readers and unrestricted users draw from the same pool, so each checkout sets the
 * query-only flag and busy handling again instead of relying on what the last user left. Writers
 * pass the gate before they touch the writer pool.
 */
#include "quillpost_store/store.hpp"
#include "quillpost_platform/result.hpp"

#include <sqlite3.h>

#include "quillpost_store/parts/connection_setup.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "store_internal.hpp"

namespace quillpost_store {

const std::filesystem::path& Store::data_dir() const { return state_->data_dir; }

std::filesystem::path Store::database_path() const { return state_->data_dir / "quillpost.db"; }

ConnectionPool& Store::reader_pool() const { return *state_->readers; }

ConnectionPool& Store::writer_pool() const { return *state_->writer; }

WriterGate& Store::writer_gate() const { return *state_->gate; }

bool Store::is_read_only() const { return state_->read_only; }

quillpost_platform::BroadcastReceiver<StoreChange> Store::subscribe_changes() const {
  return state_->changes.subscribe();
}

// ---- checkouts --------------------------------------------------------------------------------

std::expected<PooledConnection, StoreError> checkout_pooled_connection(ConnectionPool& pool) {
  // Each pass waits at most checkout_step, and there is no overall limit: a timeout just loops
  // while the pool has an open connection. A nested checkout fails at once, and a pool with no
  // open connections returns its last error.
  for (;;) {
    auto connection = pool.get(checkout_step);
    if (connection) return std::move(*connection);
    if (connection.error().reason == ConnectionPool::CheckoutFailure::NestedCheckout) {
      return std::unexpected(StoreError::pool(connection.error().error));
    }
    // Keep waiting while the pool still has a connection that can come back.
    if (pool.open_connections() == 0) return std::unexpected(StoreError::pool(pool.last_error()));
  }
}

std::expected<PooledConnection, StoreError> reader_connection(const Store& store) {
  auto connection = QP_TRY(checkout_pooled_connection(store.reader_pool()));
  // Needed on every checkout, because unrestricted_connection turns the flag off on connections of
  // this same pool.
  QP_CHECK(set_query_only(connection.db(), true));
  QP_CHECK(install_busy_handler(connection.db()));
  return connection;
}

namespace {

StoreError read_only_refusal() { return StoreError::unsupported("The store is open read-only"); }

}  // namespace

// A read-only store is refused before the gate is touched. The returned object owns both ticket
// and connection, so the turn at the gate lasts as long as the caller keeps it.
std::expected<WriterConnection, StoreError> writer_connection(const Store& store) {
  if (store.is_read_only()) return std::unexpected(read_only_refusal());
  auto ticket = QP_TRY(store.writer_gate().acquire());
  auto connection = checkout_pooled_connection(store.writer_pool());
  if (!connection) {
    // Gives the turn back before the error is returned, so other writers are not held up by a
    // failed checkout.
    ticket.release();
    return std::unexpected(connection.error());
  }
  return WriterConnection(std::move(ticket), std::move(*connection));
}

std::expected<PooledConnection, StoreError> unrestricted_connection(const Store& store) {
  if (store.is_read_only()) return std::unexpected(read_only_refusal());
  auto& pool = store.reader_pool();
  // A single bounded wait, unlike the retry loop used for readers and writers; running out of time
  // is reported as a pool timeout.
  auto connection = pool.get(pool.settings().connection_timeout);
  if (!connection) {
    if (connection.error().reason == ConnectionPool::CheckoutFailure::NestedCheckout) {
      return std::unexpected(StoreError::pool(connection.error().error));
    }
    return std::unexpected(StoreError::pool_timeout(connection.error().error));
  }
  QP_CHECK(set_query_only(connection->db(), false));
  // SQLite keeps one busy handler per connection, so this 5000 ms timeout replaces any handler set
  // by an earlier checkout.
  int rc = sqlite3_busy_timeout(connection->db().handle(), 5000);
  if (rc != SQLITE_OK) return std::unexpected(connection->db().error_from(rc));
  return std::move(*connection);
}

// ---- transactions -----------------------------------------------------------------------------

std::expected<void, StoreError> begin_immediate(Database& db) {
  return raw_sql(db).execute_batch("BEGIN IMMEDIATE");
}

std::expected<void, StoreError> begin_deferred(Database& db) {
  return raw_sql(db).execute_batch("BEGIN DEFERRED");
}

void rollback_if_in_transaction(Database& db) {
  // Autocommit is off only inside a transaction, so this does nothing when none is open.
  if (!db.is_autocommit()) (void)raw_sql(db).execute_batch("ROLLBACK");
}

std::expected<void, StoreError> commit_transaction(Database& db) {
  auto committed = raw_sql(db).execute_batch("COMMIT");
  // A failed COMMIT, for example on a busy database, can leave the transaction open. It is rolled
  // back so the connection is not returned mid-transaction, and the caller still gets the COMMIT
  // error.
  if (!committed && !db.is_autocommit()) {
    (void)raw_sql(db).execute_batch("ROLLBACK");
  }
  return committed;
}

}  // namespace quillpost_store
