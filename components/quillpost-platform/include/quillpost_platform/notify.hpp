#pragma once
// Notify: a single wake-up, like tokio::sync::Notify. notify_one() wakes the oldest waiter, or stores one
// permit when nobody waits (at most one is stored) so the next notified() returns at once.
// notify_waiters() wakes everybody waiting now and stores nothing.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/detail/waiter.hpp"
#include "quillpost_platform/errors.hpp"

namespace quillpost_platform {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Must outlive its waiters.
  ~Notify() = default;

  // Waits for a notification (consuming the stored permit if there is one). Errors: Cancelled (a
  // cancelled waiter consumes nothing).
  boost::asio::awaitable<std::expected<void, Cancelled>> notified();
  // Any thread.
  void notify_one();
  // Any thread.
  void notify_waiters();
  std::size_t waiter_count() const;

 private:
  mutable std::mutex mutex_;
  bool permit_ = false;
  std::deque<detail::WaiterPtr> waiters_;
};

}  // namespace quillpost_platform
