#pragma once
// Oneshot channel: one value, from one sender to one receiver (a reply slot for request/response actors).

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/channel_errors.hpp"
#include "quillpost_platform/detail/waiter.hpp"

namespace quillpost_platform {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

namespace detail {
template <typename T>
struct OneshotShared {
  void wake_locked() {
    if (waiter && waiter->try_claim()) waiter->complete(true);
    waiter.reset();
  }
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaiterPtr waiter;
};
}  // namespace detail

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel();

// Move-only. Destroying it without sending makes the receiver get Closed.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Delivers `value`; any thread; at most once (later calls report Closed). Errors: Closed (the receiver
  // is gone; the value comes back).
  std::expected<void, SendError<T>> send(T value) {
    if (!shared_) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver_gone || shared_->sender_gone) {
      return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    }
    shared_->value.emplace(std::move(value));
    shared_->sender_gone = true;
    shared_->wake_locked();
    return {};
  }

  // True when the receiver is gone (the work may be skipped).
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> s) : shared_(std::move(s)) {}
  void finish() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
    shared_->wake_locked();
  }
  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

// Move-only (not while recv() waits).
template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
  }

  // Waits for the value. Errors: Closed (the sender is gone without sending, or the value was already
  // taken), Cancelled (the value, if it comes later, stays for the next recv()).
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      std::expected<T, RecvError> got = try_recv();
      if (got.has_value() || got.error().kind != RecvError::Kind::Empty) co_return got;
      std::function<void(const detail::WaiterPtr&)> enqueue = [this](const detail::WaiterPtr& w) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->value || shared_->sender_gone) {
          if (w->try_claim()) w->complete(true);
        } else {
          shared_->waiter = w;
        }
      };
      std::function<void(const detail::WaiterPtr&)> unlink = [s = shared_](const detail::WaiterPtr& w) {
        std::lock_guard lock(s->mutex);
        if (s->waiter == w) s->waiter.reset();
      };
      bool woken = co_await detail::suspend(std::move(enqueue), std::move(unlink));
      if (!woken) co_return std::unexpected(RecvError::cancelled());
    }
  }

  // Errors: Empty (not sent yet), Closed.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value) {
      T v = std::move(*shared_->value);
      shared_->value.reset();
      return v;
    }
    if (shared_->sender_gone) return std::unexpected(RecvError::closed());
    return std::unexpected(RecvError::empty());
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto shared = std::make_shared<detail::OneshotShared<T>>();
  return {OneshotSender<T>(shared), OneshotReceiver<T>(shared)};
}

}  // namespace quillpost_platform
