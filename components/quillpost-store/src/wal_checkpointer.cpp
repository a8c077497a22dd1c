/*
 * Hooks commits on a watched connection and either copies the log right there or wakes a thread
 * that copies it over a connection of its own. One mutex guards the flags and counters, and one
 * condition variable serves both wake-ups and idle waiters, hence notify_all. The mutex is not
 * held during a checkpoint.
 */
#include "wal_checkpointer.hpp"

#include <sqlite3.h>

#include <utility>

#include "quillpost_store/parts/connection_setup.hpp"

namespace quillpost_store {

WalCheckpointer::WalCheckpointer(std::filesystem::path database) : database_(std::move(database)) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
}

void WalCheckpointer::watch(Database& db) {
  sqlite3_wal_hook(db.handle(), &WalCheckpointer::on_commit, this);
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto& checkpointer = *static_cast<WalCheckpointer*>(self);
  bool unavailable = false;
  {
    std::scoped_lock lock(checkpointer.mutex_);
    unavailable = checkpointer.unavailable_;
  }
  // With a working thread, 5000 frames only wake it and 65536 are copied here; without one,
  // copying here starts at 1000.
  if (frames >= kInlineFrames || (unavailable && frames >= kWakeFrames)) {
    // What SQLite's own automatic checkpoint does; a failure leaves the log as it is, to be copied later.
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
      std::scoped_lock lock(checkpointer.mutex_);
      ++checkpointer.inline_;
    }
    return SQLITE_OK;
  }
  if (frames >= kWakeFrames) checkpointer.wake();
  return SQLITE_OK;
}

void WalCheckpointer::wake() {
  {
    std::scoped_lock lock(mutex_);
    if (stopping_ || unavailable_) return;
    asked_ = true;
    // Started under the mutex, so two commits cannot both create the thread.
    if (!thread_) thread_.emplace([this] { run(); });
  }
  changed_.notify_all();
}

void WalCheckpointer::run() {
  // Opened before the lock is taken, so commits are not held up meanwhile.
  auto db = Database::open(database_);
  if (db) {
    if (auto prepared = init_connection(*db); !prepared) db = std::unexpected(prepared.error());
  }
  std::unique_lock lock(mutex_);
  if (!db) {
    unavailable_ = true;
    asked_ = false;
    changed_.notify_all();
    return;
  }
  for (;;) {
    changed_.wait(lock, [&] { return asked_ || stopping_; });
    if (stopping_) break;
    // Cleared before the copy starts: a commit that asks during the copy sets it again and gets
    // another round.
    asked_ = false;
    busy_ = true;
    lock.unlock();
    // Copies what readers no longer need, up to the last commit; a busy answer (another connection is
    // copying) leaves the rest to the next wake-up.
    const int rc =
        sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    busy_ = false;
    if (rc == SQLITE_OK) ++background_;
    changed_.notify_all();
  }
  busy_ = false;
  changed_.notify_all();
}

void WalCheckpointer::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (!asked_ && !busy_) || stopping_ || unavailable_; });
}

std::uint64_t WalCheckpointer::background_checkpoints() const {
  std::scoped_lock lock(mutex_);
  return background_;
}

std::uint64_t WalCheckpointer::inline_checkpoints() const {
  std::scoped_lock lock(mutex_);
  return inline_;
}

}  // namespace quillpost_store
