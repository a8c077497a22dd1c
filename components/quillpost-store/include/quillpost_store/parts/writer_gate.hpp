#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

class WriterGate;

/// A granted admission to write. Dropping it releases the gate; it keeps its gate alive.
class WriterTicket {
 public:
  WriterTicket() = default;
  WriterTicket(WriterTicket&& other) noexcept : gate_(std::move(other.gate_)) {}
  WriterTicket& operator=(WriterTicket&& other) noexcept;
  WriterTicket(const WriterTicket&) = delete;
  WriterTicket& operator=(const WriterTicket&) = delete;
  ~WriterTicket() { release(); }

  [[nodiscard]] explicit operator bool() const { return gate_ != nullptr; }
  /// Gives the admission back now.
  void release();

 private:
  friend class WriterGate;
  explicit WriterTicket(std::shared_ptr<WriterGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<WriterGate> gate_;
};

/// The process-wide admission queue in front of a data directory's single writer
/// connection. Tickets are granted one at a time, first come first served within each of two
/// lanes: background work of the sync engine (threads marked by `run_as_background_writer`)
/// and everything else (foreground). The oldest background ticket goes next when no
/// foreground ticket waits, or once eight or more foreground tickets have been granted since
/// the last background grant. At most 512 tickets wait at once; no wait has a time-out.
///
/// A thread must release its ticket before asking for another: a second request while it
/// holds one waits behind itself for ever.
class WriterGate : public std::enable_shared_from_this<WriterGate> {
 public:
  static constexpr std::size_t capacity = 512;
  static constexpr std::uint8_t foreground_burst = 8;

  /// A view of the bookkeeping, for tests and diagnostics.
  struct Snapshot {
    std::size_t foreground_waiting = 0;
    std::size_t background_waiting = 0;
    std::size_t blocked_on_capacity = 0;
    bool held = false;
    std::uint8_t foreground_streak = 0;
    std::uint64_t next_ticket = 0;
  };

  static std::shared_ptr<WriterGate> create();

  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  /// Blocks until this thread's ticket is granted. Errors: `Conflict` "Writer queue
  /// unavailable" (the gate is unusable), `Conflict` "Writer sequence exhausted".
  std::expected<WriterTicket, StoreError> acquire();

  [[nodiscard]] Snapshot snapshot() const;

  /// Test hooks: mark the gate unusable, as after a failure inside its bookkeeping; move the
  /// ticket counter.
  void poison_for_testing();
  void set_next_ticket_for_testing(std::uint64_t next);

 private:
  WriterGate() = default;
  friend class WriterTicket;
  void release_ticket();
  // Which lane the next grant serves; requires a non-empty queue.
  [[nodiscard]] bool serve_background() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::uint64_t> foreground_;
  std::deque<std::uint64_t> background_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
  bool poisoned_ = false;
  std::uint8_t foreground_streak_ = 0;
  std::size_t blocked_on_capacity_ = 0;
};

/// The gate of `directory` in this process, created when none is alive. Paths that differ
/// only in repeated separators, a trailing separator or interior "." components name the same
/// gate. Errors: `Conflict` "Writer registry unavailable".
std::expected<std::shared_ptr<WriterGate>, StoreError> writer_gate_for(
    const std::filesystem::path& directory);

/// Test hook: mark the registry unusable (every later lookup fails) or usable again.
void set_writer_registry_poisoned_for_testing(bool poisoned);

/// Whether the calling thread is marked as a background writer.
bool is_background_writer();

namespace detail {
/// Sets the calling thread's mark and restores the previous value on destruction.
class BackgroundWriterScope {
 public:
  BackgroundWriterScope();
  ~BackgroundWriterScope();
  BackgroundWriterScope(const BackgroundWriterScope&) = delete;
  BackgroundWriterScope& operator=(const BackgroundWriterScope&) = delete;

 private:
  bool previous_;
};
}  // namespace detail

/// Runs `work` with the calling thread marked as a background writer, restoring the previous
/// mark afterwards (also when `work` unwinds), and returns what `work` returns.
template <class Work>
decltype(auto) run_as_background_writer(Work&& work) {
  detail::BackgroundWriterScope scope;
  return std::forward<Work>(work)();
}

}  // namespace quillpost_store
