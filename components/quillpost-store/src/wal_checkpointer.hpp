#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "quillpost_store/parts/database.hpp"

struct sqlite3;

namespace quillpost_store {

/// Copies the writer's committed pages from the write-ahead log into the database file on a thread and
/// connection of its own, so that a commit does not wait for it.
///
/// SQLite's own automatic checkpoint runs inside the commit that takes the log past 1,000 pages: it copies
/// every page of the log into the database file and waits for that file to reach the disk, and the writer
/// can do nothing else meanwhile. A writer that commits large transactions one after the other (a first
/// sync: each commit writes thousands of pages) pays that on nearly every commit. Here the commit only
/// wakes the thread; the copy runs while the writer goes on with its next transaction, and the log starts
/// over from its beginning at the first commit after a copy that reached its end.
///
/// The copy never waits for readers or for the writer (a passive checkpoint). When the log grows past a
/// bound all the same (readers held on to old pages, or the thread could not open its connection), the
/// commit that passes it copies the log itself, as SQLite would have, so the log never grows without end.
class WalCheckpointer {
 public:
  /// Log pages from which a commit wakes the thread: SQLite's own threshold.
  static constexpr int kWakeFrames = 1000;
  /// Log pages from which the committing connection copies the log itself (256 MiB of 4 KiB pages).
  static constexpr int kInlineFrames = 65536;

  explicit WalCheckpointer(std::filesystem::path database);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  /// Takes over the automatic checkpoint of `db`, a connection that writes; the checkpointer must outlive
  /// it.
  void watch(Database& db);

  /// Waits until no copy is asked for or running (for tests).
  void wait_idle();

  /// Copies finished by the thread, and those the committing connections had to make themselves.
  [[nodiscard]] std::uint64_t background_checkpoints() const;
  [[nodiscard]] std::uint64_t inline_checkpoints() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void wake();
  void run();

  std::filesystem::path database_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  bool unavailable_ = false;  // the thread's connection did not open: commits copy the log themselves
  std::uint64_t background_ = 0;
  std::uint64_t inline_ = 0;
  std::optional<std::thread> thread_;  // started at the first wake-up
};

}  // namespace quillpost_store
