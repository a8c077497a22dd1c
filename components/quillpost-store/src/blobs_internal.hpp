#pragma once

#include <expected>
#include <mutex>

#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::blobs {

/// The held blob lock of a store.
struct BlobLockGuard {
  std::unique_lock<std::mutex> lock;
};

/// Takes the store's blob lock, waiting for it. Errors: `Conflict` "Blob lock poisoned".
std::expected<BlobLockGuard, StoreError> take_blob_lock(const Store& store);

}  // namespace quillpost_store::blobs
