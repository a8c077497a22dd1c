#pragma once

#include <expected>
#include <mutex>
#include <span>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::blobs {

using quillpost_contracts::identity::Fingerprint;

/// The held blob lock of a store.
struct BlobLockGuard {
  std::unique_lock<std::mutex> lock;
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

}  // namespace quillpost_store::blobs
