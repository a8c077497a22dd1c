#pragma once

#include <chrono>
#include <expected>

#include "quillpost_store/parts/connection_pool.hpp"
#include "quillpost_store/parts/writer_gate.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// The single writer connection held together with its ticket. Dropping it hands the
/// connection back first and releases the ticket second, so the next ticket holder never
/// finds the connection still checked out.
class WriterConnection {
 public:
  WriterConnection(WriterTicket ticket, PooledConnection connection)
      : ticket_(std::move(ticket)), connection_(std::move(connection)) {}
  WriterConnection(WriterConnection&&) noexcept = default;
  WriterConnection& operator=(WriterConnection&&) = delete;

  [[nodiscard]] Database& db() { return connection_.db(); }
  Database* operator->() { return &connection_.db(); }
  Database& operator*() { return connection_.db(); }

  /// Hands the connection back, then releases the ticket.
  void reset() {
    connection_.reset();
    ticket_.release();
  }

 private:
  // Members are destroyed in reverse order: the connection first, then the ticket.
  WriterTicket ticket_;
  PooledConnection connection_;
};

/// How long one checkout attempt waits before the loop looks at the pool again.
inline constexpr std::chrono::milliseconds checkout_step{250};

/// The checkout loop of readers and the writer: waits in 250 ms steps for as long as the
/// pool has at least one connection open, and fails with `Pool` (the pool's last failure to
/// open a connection) only when it has none. A second checkout from the reader pool on a
/// thread that holds one fails at once with `Pool` instead of waiting for ever.
std::expected<PooledConnection, StoreError> checkout_pooled_connection(ConnectionPool& pool);

/// A reader connection: checked out of the reader pool, query_only set to 1 and the busy
/// handler installed again. Errors: `Pool`, `Sql`.
std::expected<PooledConnection, StoreError> reader_connection(const Store& store);

/// The writer connection: a ticket from the writer gate, then the writer pool's connection.
/// Errors: the gate's `Conflict`s, `Pool` (the ticket is released first).
std::expected<WriterConnection, StoreError> writer_connection(const Store& store);

/// A reader-pool connection that may write (query_only 0, busy time-out 5000 ms), waiting at
/// most 5 s for it. Takes no writer ticket. Errors: `PoolTimeout`, `Sql`.
std::expected<PooledConnection, StoreError> unrestricted_connection(const Store& store);

}  // namespace quillpost_store
