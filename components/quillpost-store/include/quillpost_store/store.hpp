#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "quillpost_store/store_change.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_platform {
template <typename T>
class BroadcastReceiver;
}  // namespace quillpost_platform

namespace quillpost_store {

class ConnectionPool;
class WriterGate;
struct StoreState;

/// The shared handle of an open store: the canonical data directory, the reader pool (eight
/// query-only connections), the writer pool (one connection), the writer gate of the
/// directory and the sending side of the change broadcast. Copies are cheap and reach the
/// same state; the pools close with the last holder.
class Store {
 public:
  explicit Store(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

  /// The canonical data directory (symbolic links resolved).
  [[nodiscard]] const std::filesystem::path& data_dir() const;
  /// `data_dir()` joined with "quillpost.db".
  [[nodiscard]] std::filesystem::path database_path() const;
  [[nodiscard]] ConnectionPool& reader_pool() const;
  /// Not in a read-only store (see `is_read_only`).
  [[nodiscard]] ConnectionPool& writer_pool() const;
  [[nodiscard]] WriterGate& writer_gate() const;
  /// True for a store opened with `open_store_read_only`.
  [[nodiscard]] bool is_read_only() const;

  /// A new receiver of every notice sent after this call, in sending order. Include
  /// "quillpost_platform/broadcast.hpp" to use it.
  [[nodiscard]] quillpost_platform::BroadcastReceiver<StoreChange> subscribe_changes() const;

  [[nodiscard]] StoreState& state() const { return *state_; }

 private:
  std::shared_ptr<StoreState> state_;
};

/// Opens the store in `data_dir`: creates the directory (mode 0700), serialises openings of
/// the directory with an exclusive lock on "database-startup.lock", brings the schema to
/// the current version, repairs what an interrupted run left behind and builds the pools. Blocks.
/// Errors: `Io` (directory, lock file), `Sql`, `Invalid` ("Unsupported schema version", the text of
/// a damaged database when tables are there without their version, an empty database beside the
/// files of an earlier store, the migration checks), `Pool`, the writer gate's `Conflict`s, and the
/// errors of the blob collection that follows a staging release. A refused database is not written.
std::expected<Store, StoreError> open_store(std::filesystem::path data_dir);

/// Opens the existing store in `data_dir` for a one-shot reader: one read-only connection and
/// nothing else (no writer pool or gate, no start-up lock, repairs or background threads), so
/// an opening costs little more than opening the file. It reads the store as it is: the
/// repairs `open_store` makes after an interrupted run are not made. Every write is refused
/// with `Unsupported` ("The store is open read-only"). The directory and database are never
/// created, and a database whose schema is not at this build's version is refused as it is
/// (never migrated). Errors: `Io` (directory), `Sql` (the file is missing or unreadable),
/// `Invalid` ("Store schema is not at this build's version").
std::expected<Store, StoreError> open_store_read_only(std::filesystem::path data_dir);

}  // namespace quillpost_store
