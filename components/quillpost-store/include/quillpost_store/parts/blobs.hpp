#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// The content-addressed blob files beside the database and their `blobs` rows.
namespace quillpost_store::blobs {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::support::SharedBytes;

/// data_dir/blobs/<hex 1-2>/<hex 3-4>/<64 hex digits>.
std::filesystem::path blob_path(const std::filesystem::path& data_dir, const Fingerprint& address);

/// Writes the bytes to their content-addressed file and makes them durable before anything
/// can name them: a unique ".tmp" file in the same directory, fsync, a no-replace rename,
/// fsync of the directory. An existing file that passes its check is not rewritten; one that
/// fails it is replaced atomically by these bytes. The final file is read back and must match
/// its address. Callers hold the blob lock. Errors: `Io`, `Invalid` "Blob path", `Conflict`
/// "Blob content does not match address".
std::expected<Fingerprint, StoreError> write_blob_file(const Store& store,
                                                       std::span<const std::uint8_t> bytes);

/// Writes several contents as write_blob_file does, with one file system sync for the whole
/// group in place of two per file: every ".tmp" file is written and renamed, then one syncfs makes
/// contents and names durable together, before any row can point at them (a name left by a crash
/// before that sync holds no referenced content, and a later write of the same address checks and
/// replaces a file that does not match). Answers the
/// addresses in order. Callers hold the blob lock. Errors: those of write_blob_file (the
/// temporary files are removed; files already renamed stay, as unreferenced content).
std::expected<std::vector<Fingerprint>, StoreError> write_blob_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents);

/// How old a temporary blob file must be before it may be taken for abandoned. A writer holds its
/// temporary locked from just after creating it until it is renamed or removed; the age covers the
/// moment between the two (and a writer of a program that takes no lock).
inline constexpr std::chrono::minutes kAbandonedTemporaryAge{15};

/// Removes the temporary files under data_dir/blobs that no writer holds any more (left by a
/// process stopped between creating one and its rename): a file is kept while any process holds its
/// lock, and while it was changed less than `min_age` ago. Answers how many went; failures to read
/// a directory or remove a file are passed over (the next clean-up tries again). Stops early, between
/// two files, once `stop` is asked. Walks every blob directory, so it grows with the stored bodies:
/// never call it on a path that waits for it (see `TemporaryCleanup`).
std::uint64_t remove_abandoned_temporaries(const std::filesystem::path& data_dir,
                                           std::chrono::seconds min_age = kAbandonedTemporaryAge,
                                           std::stop_token stop = {});

/// The clean-up of abandoned temporary blob files as background work: one thread of its own at the
/// lowest CPU and I/O priority, started by the program once the store is open and its first window
/// is up. Destroying it asks the walk to stop and waits for it.
class TemporaryCleanup {
 public:
  /// Starts the walk of data_dir/blobs (see `remove_abandoned_temporaries`).
  static TemporaryCleanup start(std::filesystem::path data_dir,
                                std::chrono::seconds min_age = kAbandonedTemporaryAge);
  TemporaryCleanup(TemporaryCleanup&&) noexcept;
  TemporaryCleanup& operator=(TemporaryCleanup&&) noexcept;
  ~TemporaryCleanup();

  /// Waits for the walk to end; answers how many files it removed.
  std::uint64_t wait();

 private:
  struct Impl;
  explicit TemporaryCleanup(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Inserts the blob row with one reference, or adds a reference to an existing row, on the
/// caller's connection. Returns the changed-row count. Errors: `Sql`.
std::expected<int, StoreError> retain_blob_row(Database& db, const Fingerprint& address, std::int64_t size);

/// Stores the bytes: under the blob lock, the durable file first, then (writer connection,
/// autocommit) the row with one more reference, owned by the caller. Never call it while
/// holding the writer connection. Errors: those of `write_blob_file`, `Sql`, the writer's,
/// `Conflict` "Blob lock poisoned".
std::expected<Fingerprint, StoreError> put_blob(const Store& store, std::span<const std::uint8_t> bytes);

/// Stores several contents as `put_blob` does, with one file system sync for all their files
/// (`write_blob_files`) and their rows, one more reference each, in one write transaction: every row
/// or none. Answers the addresses in order. Never call it while holding the writer connection.
/// Errors: those of `write_blob_files`, `Sql`, the writer's, `Conflict` "Blob lock poisoned".
std::expected<std::vector<Fingerprint>, StoreError> put_blobs(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents);

/// Gives one reference back (writer connection, autocommit); the row and file stay for the
/// collector. Errors: `Conflict` "Blob is not retained", `Sql`, the writer's.
std::expected<void, StoreError> release_blob(const Store& store, const Fingerprint& address);

/// Reads a blob file whole and checks its address. Errors: `Io`, `Conflict` "Blob integrity
/// check failed".
std::expected<std::vector<std::uint8_t>, StoreError> read_blob(const Store& store,
                                                               const Fingerprint& address);

/// As `read_blob`, the bytes read straight into one shared buffer that its readers pass on
/// without copying.
std::expected<SharedBytes, StoreError> read_blob_shared(const Store& store, const Fingerprint& address);

/// Reads a blob file of at most `limit` bytes and checks its address. Errors: `Io` (also a
/// missing file), `Invalid` "Resource exceeds size limit", `Conflict` "Blob integrity check
/// failed".
std::expected<std::vector<std::uint8_t>, StoreError> read_blob_limited(const Store& store,
                                                                       const Fingerprint& address,
                                                                       std::uint64_t limit);

/// Deletes, in batches of at most 64 per write transaction, the blobs whose count is 0 and
/// that no row names, file first, then row. Returns how many were deleted. Errors: `Io`,
/// `Sql`, `Invalid` "Blob hash length", `Conflict` "Blob lock poisoned", the writer's.
std::expected<std::uint64_t, StoreError> collect_garbage(const Store& store);

}  // namespace quillpost_store::blobs
