#pragma once
// Semaphore: a fair (FIFO) counting semaphore for coroutines. Requests are served strictly in arrival
// order: a large request at the head blocks later small ones until it can be satisfied. A waiter whose
// await is cancelled leaves the queue without taking permits (and may unblock the ones behind it).

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/detail/waiter.hpp"

namespace quillpost_platform {

class Semaphore;

enum class AcquireError {
  Cancelled,  // the waiter left the queue; nothing was taken
  Closed,     // Semaphore::close() was called
};

// Holds `count()` permits and gives them back on destruction. Movable.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : sem_(std::exchange(other.sem_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Gives the permits back now; idempotent.
  void release();
  // Keeps the permits out of the semaphore for good (e.g. a queue slot handed to the consumer).
  void forget() noexcept {
    sem_ = nullptr;
    count_ = 0;
  }

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // Must outlive its permits and waiters.
  ~Semaphore() = default;

  // Waits (FIFO) for `n` permits. Errors: Cancelled, Closed.
  boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire(std::size_t n = 1);
  // Takes `n` permits if they are free and nobody waits; never waits.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  // Adds permits and serves waiters in order.
  void add_permits(std::size_t n);
  // Fails every current and later acquire with Closed. Permits still held may be released afterwards.
  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<detail::WaiterPtr> waiters_;
};

}  // namespace quillpost_platform
