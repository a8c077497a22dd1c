#pragma once
// Bounded multi-producer single-consumer channel (the mailbox of an actor). Senders wait, in FIFO order,
// for a free slot; the receiver waits for a value. Values arrive in the order their sends completed.
//
//   auto [tx, rx] = mpsc_channel<Command>(64);
//   auto s = co_await tx.send(cmd);        // expected<void, SendError<Command>>
//   auto c = co_await rx.recv();           // expected<Command, RecvError>

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/channel_errors.hpp"
#include "quillpost_platform/detail/waiter.hpp"
#include "quillpost_platform/semaphore.hpp"

namespace quillpost_platform {

template <typename T>
class MpscSender;
template <typename T>
class MpscReceiver;

namespace detail {
template <typename T>
struct MpscShared {
  explicit MpscShared(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}
  void wake_receiver_locked() {
    if (receiver_waiter && receiver_waiter->try_claim()) receiver_waiter->complete(true);
    receiver_waiter.reset();
  }
  Semaphore slots;  // one permit per free slot
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_closed = false;
  WaiterPtr receiver_waiter;
};
}  // namespace detail

template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::size_t capacity);

// Copyable. The receiver sees Closed once every sender is gone and the queue is drained.
template <typename T>
class MpscSender {
 public:
  MpscSender(const MpscSender& other) : shared_(other.shared_) { retain(); }
  MpscSender(MpscSender&&) noexcept = default;
  MpscSender& operator=(MpscSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~MpscSender() { release(); }

  // Waits for a free slot (FIFO among senders), then queues `value`. Errors (the value comes back):
  // Closed (the receiver is gone or closed), Cancelled (nothing was queued).
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    using Error = SendError<T>;
    auto permit = co_await shared_->slots.acquire(1);
    if (!permit) {
      auto kind = permit.error() == AcquireError::Closed ? Error::Kind::Closed : Error::Kind::Cancelled;
      co_return std::unexpected(Error{kind, std::move(value)});
    }
    co_return push(std::move(*permit), std::move(value));
  }

  // Queues `value` if a slot is free; any thread. Errors: Full, Closed (the value comes back).
  std::expected<void, SendError<T>> try_send(T value) {
    using Error = SendError<T>;
    auto permit = shared_->slots.try_acquire(1);
    if (!permit) {
      auto kind = shared_->slots.is_closed() ? Error::Kind::Closed : Error::Kind::Full;
      return std::unexpected(Error{kind, std::move(value)});
    }
    return push(std::move(*permit), std::move(value));
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_closed;
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel<T>(std::size_t);
  explicit MpscSender(std::shared_ptr<detail::MpscShared<T>> s) : shared_(std::move(s)) { retain(); }

  std::expected<void, SendError<T>> push(SemaphorePermit permit, T value) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver_closed) {
      return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    }
    shared_->queue.push_back(std::move(value));
    permit.forget();  // the slot is now held by the queued value; recv gives it back
    shared_->wake_receiver_locked();
    return {};
  }
  void retain() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->wake_receiver_locked();
  }
  std::shared_ptr<detail::MpscShared<T>> shared_;
};

// Move-only (not while recv() waits). Destroying it closes the channel for the senders.
template <typename T>
class MpscReceiver {
 public:
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&&) = delete;
  MpscReceiver(const MpscReceiver&) = delete;
  MpscReceiver& operator=(const MpscReceiver&) = delete;
  ~MpscReceiver() {
    if (shared_) close();
  }

  // Waits for the next value. Errors: Closed (every sender gone, or close() called, and the queue is
  // empty), Cancelled (nothing consumed).
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      std::expected<T, RecvError> got = try_recv();
      if (got.has_value() || got.error().kind != RecvError::Kind::Empty) co_return got;
      std::function<void(const detail::WaiterPtr&)> enqueue = [this](const detail::WaiterPtr& w) {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->queue.empty() || shared_->senders == 0 || shared_->receiver_closed) {
          if (w->try_claim()) w->complete(true);
        } else {
          shared_->receiver_waiter = w;
        }
      };
      std::function<void(const detail::WaiterPtr&)> unlink = [s = shared_](const detail::WaiterPtr& w) {
        std::lock_guard lock(s->mutex);
        if (s->receiver_waiter == w) s->receiver_waiter.reset();
      };
      bool woken = co_await detail::suspend(std::move(enqueue), std::move(unlink));
      if (!woken) co_return std::unexpected(RecvError::cancelled());
    }
  }

  // Errors: Empty, Closed.
  std::expected<T, RecvError> try_recv() {
    std::expected<T, RecvError> out = std::unexpected(RecvError::empty());
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->queue.empty()) {
        out = std::move(shared_->queue.front());
        shared_->queue.pop_front();
      } else if (shared_->senders == 0 || shared_->receiver_closed) {
        return std::unexpected(RecvError::closed());
      } else {
        return out;
      }
    }
    if (!is_closed_for_senders()) shared_->slots.add_permits(1);
    return out;
  }

  // Refuses further sends (waiting senders get Closed); values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_closed = true;
    }
    shared_->slots.close();
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel<T>(std::size_t);
  explicit MpscReceiver(std::shared_ptr<detail::MpscShared<T>> s) : shared_(std::move(s)) {}
  bool is_closed_for_senders() const { return shared_->slots.is_closed(); }
  std::shared_ptr<detail::MpscShared<T>> shared_;
};

template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::MpscShared<T>>(capacity);
  MpscSender<T> tx(shared);
  MpscReceiver<T> rx(std::move(shared));
  return {std::move(tx), std::move(rx)};
}

}  // namespace quillpost_platform
