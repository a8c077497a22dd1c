#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_store/parts/connection_pool.hpp"
#include "quillpost_store/parts/writer_gate.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_change.hpp"

namespace quillpost_store {

/// The per-store lock that serialises blob file writes with the collector. It is marked
/// broken when a holder unwinds while holding it.
struct BlobLock {
  std::mutex mutex;
  bool poisoned = false;
};

struct StoreState {
  std::filesystem::path data_dir;
  std::shared_ptr<ConnectionPool> readers;
  // Both empty in a store opened read-only.
  std::shared_ptr<ConnectionPool> writer;
  std::shared_ptr<WriterGate> gate;
  bool read_only = false;
  quillpost_platform::BroadcastSender<StoreChange> changes;
  BlobLock blob_lock;
};

}  // namespace quillpost_store
