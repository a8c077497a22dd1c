#pragma once
// Bounded broadcast channel, modelled on tokio::sync::broadcast: every receiver sees every value sent after
// it subscribed, unless it falls more than `capacity` values behind, in which case its next receive reports
// RecvError::Lagged{missed} and it continues from the oldest value still retained.
//
//   auto [tx, rx] = broadcast_channel<Change>(128);
//   tx.send(change);                 // any thread, never blocks
//   auto v = co_await rx.recv();     // std::expected<Change, RecvError>
//
// Values are copied out to each receiver (T must be copyable); a value stays in the ring until it is
// overwritten. Create the channel (and the receivers that must see everything) before the producer starts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/channel_errors.hpp"
#include "quillpost_platform/detail/waiter.hpp"

namespace quillpost_platform {

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  void wake_all_locked() {
    for (auto& w : waiters) {
      if (w->try_claim()) w->complete(true);
    }
    waiters.clear();
  }

  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::deque<WaiterPtr> waiters;
};

}  // namespace detail

// Creates a channel retaining the last `capacity` values (at least 1), with one sender and one receiver.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

// Copyable; the channel closes for receivers when the last sender is destroyed.
template <typename T>
class BroadcastSender {
 public:
  // An empty sender (as after a move): send() reports Closed, subscribe() must not be called.
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) { retain(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends to every current receiver; never blocks; callable from any thread (io, blocking pool, plain).
  // Returns the number of receivers the value was queued for. Errors: SendError::Kind::Closed (with the
  // value back) when there is no receiver; the value is then not retained.
  std::expected<std::size_t, SendError<T>> send(T value) {
    if (!shared_) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) {
      return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    }
    shared_->ring[shared_->tail % shared_->ring.size()] = std::move(value);
    ++shared_->tail;
    shared_->wake_all_locked();
    return shared_->receivers;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

  std::size_t receiver_count() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

  std::size_t capacity() const { return shared_ ? shared_->ring.size() : 0; }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared) : shared_(std::move(shared)) {
    retain();
  }
  void retain() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->wake_all_locked();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

// Move-only; one receive at a time per receiver (it must not be moved or destroyed while a recv() waits).
template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Waits for the next value. Errors: Lagged{missed} (then continues from the oldest retained value),
  // Closed (all senders gone and every retained value received), Cancelled (nothing consumed).
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      std::expected<T, RecvError> got = try_recv();
      if (got.has_value() || got.error().kind != RecvError::Kind::Empty) co_return got;
      std::function<void(const detail::WaiterPtr&)> enqueue = [this](const detail::WaiterPtr& w) {
        std::lock_guard lock(shared_->mutex);
        if (next_ < shared_->tail || shared_->senders == 0) {
          if (w->try_claim()) w->complete(true);
        } else {
          shared_->waiters.push_back(w);
        }
      };
      std::function<void(const detail::WaiterPtr&)> unlink = [shared = shared_](const detail::WaiterPtr& w) {
        std::lock_guard lock(shared->mutex);
        std::erase(shared->waiters, w);
      };
      bool woken = co_await detail::suspend(std::move(enqueue), std::move(unlink));
      if (!woken) co_return std::unexpected(RecvError::cancelled());
    }
  }

  // Receives without waiting. Errors: Lagged{missed}, Closed, Empty.
  std::expected<T, RecvError> try_recv() {
    if (!shared_) return std::unexpected(RecvError::closed());
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t tail = shared_->tail;
    const std::uint64_t cap = shared_->ring.size();
    if (next_ < tail) {
      const std::uint64_t oldest = tail > cap ? tail - cap : 0;
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return std::unexpected(RecvError::lagged(missed));
      }
      T value = *shared_->ring[next_ % cap];
      ++next_;
      return value;
    }
    if (shared_->senders == 0) return std::unexpected(RecvError::closed());
    return std::unexpected(RecvError::empty());
  }

  // A new receiver of the same channel starting at the values sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(shared_); }

  // Number of values sent but not yet received by this receiver (may exceed the capacity when lagging).
  std::uint64_t pending() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->tail - next_;
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared)
      : shared_(std::move(shared)) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    next_ = shared_->tail;
  }
  void release() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    --shared->receivers;
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_ = 0;  // position of the next value to receive
};

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
  BroadcastSender<T> tx(shared);
  BroadcastReceiver<T> rx(shared);
  return {std::move(tx), std::move(rx)};
}

}  // namespace quillpost_platform
