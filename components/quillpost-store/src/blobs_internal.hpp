#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::blobs {

using quillpost_contracts::identity::Fingerprint;

/// The held blob lock of a store. A holder left by an exception while it still holds the lock marks the
/// lock broken: the files and rows it was changing may be half done, so every later take fails.
struct BlobLockGuard {
  BlobLockGuard(std::unique_lock<std::mutex> held, bool& broken)
      : lock(std::move(held)), broken_(&broken), exceptions_(std::uncaught_exceptions()) {}
  BlobLockGuard(BlobLockGuard&&) noexcept = default;
  BlobLockGuard& operator=(BlobLockGuard&&) noexcept = default;
  BlobLockGuard(const BlobLockGuard&) = delete;
  BlobLockGuard& operator=(const BlobLockGuard&) = delete;
  ~BlobLockGuard() {
    if (lock.owns_lock() && std::uncaught_exceptions() > exceptions_) *broken_ = true;
  }

  std::unique_lock<std::mutex> lock;

 private:
  bool* broken_;
  int exceptions_;
};

/// Takes the store's blob lock, waiting for it. Errors: `Conflict` "Blob lock poisoned".
std::expected<BlobLockGuard, StoreError> take_blob_lock(const Store& store);

/// write_blob_file with the address its caller already computed from these very bytes (the bytes are
/// hashed once per write); the file is still read back and must match the address, so an address that
/// does not belong to the bytes fails with `Conflict` "Blob content does not match address".
std::expected<Fingerprint, StoreError> write_addressed_blob_file(const Store& store,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const Fingerprint& address);

/// write_blob_files with the caller's addresses, one per content and in the same order, checked as
/// write_addressed_blob_file checks one. Errors: those of write_blob_files; `Invalid` "Blob addresses"
/// when the two lists differ in length.
std::expected<void, StoreError> write_addressed_blob_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses);

/// Blob files written and under their final names, but neither durable nor read back yet: what
/// start_addressed_blob_files leaves for finish_blob_files, so that a caller can prepare the rows that
/// will point at them meanwhile. No row may become durable before finish_blob_files succeeded.
class UnsyncedBlobFiles {
 public:
  UnsyncedBlobFiles();
  UnsyncedBlobFiles(UnsyncedBlobFiles&&) noexcept;
  UnsyncedBlobFiles& operator=(UnsyncedBlobFiles&&) noexcept;
  ~UnsyncedBlobFiles();

  /// Whether a temporary file of this content was written and waits to be named.
  [[nodiscard]] bool holds_temporary(const Fingerprint& address) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend std::expected<UnsyncedBlobFiles, StoreError> write_blob_temporaries(
      const Store&, std::span<const std::span<const std::uint8_t>>, std::span<const Fingerprint>);
  friend std::expected<void, StoreError> name_blob_files(const Store&, UnsyncedBlobFiles&,
                                                         std::span<const std::span<const std::uint8_t>>,
                                                         std::span<const Fingerprint>);
  friend std::expected<void, StoreError> finish_blob_files(UnsyncedBlobFiles&);
};

/// Writes each content not yet stored soundly to a temporary file beside its final name, without naming
/// any: a temporary is locked for as long as it is open, so that the clean-up of abandoned ones leaves it
/// alone, and one that is never named is removed when `files` goes. A crash leaves temporaries only. Needs
/// no blob lock and no staging rows: a caller writes a group's files ahead while the group before it
/// commits. Errors: as write_addressed_blob_files (nothing of the call is left behind).
std::expected<UnsyncedBlobFiles, StoreError> write_blob_temporaries(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses);

/// Names the files of `contents` (under the blob lock, once rows hold their addresses): temporaries of
/// other addresses are removed, every content without a temporary of its own is looked at again and
/// written when it has no sound file by now, and each temporary takes its final name. Errors: as
/// write_addressed_blob_files; the temporaries are removed then.
std::expected<void, StoreError> name_blob_files(const Store& store, UnsyncedBlobFiles& files,
                                                std::span<const std::span<const std::uint8_t>> contents,
                                                std::span<const Fingerprint> addresses);

/// The first half of write_addressed_blob_files: writes and names the files (write_blob_temporaries and
/// name_blob_files in one). Errors: as write_addressed_blob_files (nothing of the call is left behind).
std::expected<UnsyncedBlobFiles, StoreError> start_addressed_blob_files(
    const Store& store, std::span<const std::span<const std::uint8_t>> contents,
    std::span<const Fingerprint> addresses);

/// The second half: one sync of the files and their names, then each file read back against its
/// address. Blocking; safe on another thread than the one that started the files. Once only. Errors:
/// `Io` (the names this call made are taken back), `Conflict` "Blob content does not match address".
std::expected<void, StoreError> finish_blob_files(UnsyncedBlobFiles& files);

}  // namespace quillpost_store::blobs
