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
  [[nodiscard]] ConnectionPool& writer_pool() const;
  [[nodiscard]] WriterGate& writer_gate() const;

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
/// Errors: `Io` (directory, lock file), `Sql`, `Invalid` ("Unsupported schema version",
/// "Database schema version is missing", the migration checks), `Pool`, the writer gate's
/// `Conflict`s, and the errors of the blob collection that follows a staging release.
std::expected<Store, StoreError> open_store(std::filesystem::path data_dir);

}  // namespace quillpost_store
