#pragma once
// Watch channel, modelled on tokio::sync::watch: one sender publishes the latest value, any number of
// receivers read it and wait for changes. Receivers see only the latest value, never a backlog.
//
//   auto [tx, rx] = watch_channel<Status>(Status::Idle);
//   tx.send(Status::Syncing);                 // any thread
//   auto ch = co_await rx.changed();          // expected<void, RecvError>
//   Status s = rx.borrow_and_update();

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/channel_errors.hpp"
#include "quillpost_platform/detail/waiter.hpp"

namespace quillpost_platform {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchShared {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  void wake_all_locked() {
    for (auto& w : waiters) {
      if (w->try_claim()) w->complete(true);
    }
    waiters.clear();
  }
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;  // the sender is gone
  std::size_t receivers = 0;
  std::deque<WaiterPtr> waiters;
};

}  // namespace detail

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

// Move-only, single producer. Destroying it closes the channel: waiting receivers get Closed.
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes the receivers; any thread. Returns the number of receivers (the value is
  // stored even when there are none, for later subscribers).
  std::size_t send(T value) {
    std::lock_guard lock(shared_->mutex);
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->wake_all_locked();
    return shared_->receivers;
  }

  // Edits the value in place (`f(T&)`, under the channel's lock: keep it short and non-blocking) and wakes
  // the receivers when `f` returns true, or always when `f` returns void.
  template <typename F>
  void send_modify(F f) {
    std::lock_guard lock(shared_->mutex);
    bool notify = true;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, T&>, bool>) {
      notify = f(shared_->value);
    } else {
      f(shared_->value);
    }
    if (notify) {
      ++shared_->version;
      shared_->wake_all_locked();
    }
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> s) : shared_(std::move(s)) {}
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->wake_all_locked();
  }
  std::shared_ptr<detail::WatchShared<T>> shared_;
};

// Copyable; each copy tracks which version it has seen. One changed() at a time per receiver object (it
// must not be moved or destroyed while changed() waits).
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.shared_) { seen_ = other.seen_; }
  WatchReceiver(WatchReceiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  // Whether a value not yet seen is there. Errors: Closed (the sender is gone).
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return std::unexpected(RecvError::closed());
    return shared_->version != seen_;
  }

  // Waits until a value not yet seen is there and marks it seen (read it with borrow()). Returns at once
  // when there already is one. Errors: Closed (the sender is gone; a last unseen value is still reported
  // first), Cancelled.
  boost::asio::awaitable<std::expected<void, RecvError>> changed() {
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->version != seen_) {
          seen_ = shared_->version;
          co_return std::expected<void, RecvError>{};
        }
        if (shared_->closed) co_return std::unexpected(RecvError::closed());
      }
      std::function<void(const detail::WaiterPtr&)> enqueue = [this](const detail::WaiterPtr& w) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->version != seen_ || shared_->closed) {
          if (w->try_claim()) w->complete(true);
        } else {
          shared_->waiters.push_back(w);
        }
      };
      std::function<void(const detail::WaiterPtr&)> unlink = [s = shared_](const detail::WaiterPtr& w) {
        std::lock_guard lock(s->mutex);
        std::erase(s->waiters, w);
      };
      bool woken = co_await detail::suspend(std::move(enqueue), std::move(unlink));
      if (!woken) co_return std::unexpected(RecvError::cancelled());
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> s) : shared_(std::move(s)) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    seen_ = shared_->version;
  }
  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  WatchReceiver<T> rx(shared);
  WatchSender<T> tx(std::move(shared));
  return {std::move(tx), std::move(rx)};
}

}  // namespace quillpost_platform
