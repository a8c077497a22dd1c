#pragma once
// AsyncMutex: a fair (FIFO) mutex for coroutines. Unlocking hands the lock straight to the oldest waiter,
// so a newcomer never overtakes the queue. A waiter whose await is cancelled leaves the queue without
// taking the lock.
//
//   auto guard = co_await mutex.lock();   // std::expected<AsyncMutexGuard, Cancelled>
//   if (!guard) co_return ...;            // cancelled

#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/detail/waiter.hpp"
#include "quillpost_platform/errors.hpp"

namespace quillpost_platform {

class AsyncMutex;

// Owns the lock of an AsyncMutex until destroyed or unlock()ed. Movable.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return mutex_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  // Releases early; idempotent.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* m) : mutex_(m) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Must outlive its guards and waiters.
  ~AsyncMutex() = default;

  // Waits for the lock in FIFO order. Errors: Cancelled (the waiter left the queue; the lock was not taken).
  boost::asio::awaitable<std::expected<AsyncMutexGuard, Cancelled>> lock();
  // Takes the lock if it is free (and so nobody waits); never waits.
  std::optional<AsyncMutexGuard> try_lock();
  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  friend class AsyncMutexGuard;
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::WaiterPtr> waiters_;
};

}  // namespace quillpost_platform
