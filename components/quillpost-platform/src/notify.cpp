#include "quillpost_platform/notify.hpp"

#include <functional>

namespace asio = boost::asio;

namespace quillpost_platform {

asio::awaitable<std::expected<void, Cancelled>> Notify::notified() {
  std::function<void(const detail::WaiterPtr&)> enqueue = [this](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      if (w->try_claim()) {
        permit_ = false;
        w->complete(true);
      }
      return;
    }
    waiters_.push_back(w);
  };
  std::function<void(const detail::WaiterPtr&)> unlink = [this](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, w);
  };
  bool woken = co_await detail::suspend(std::move(enqueue), std::move(unlink));
  if (!woken) co_return std::unexpected(Cancelled{});
  co_return std::expected<void, Cancelled>{};
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->try_claim()) {
      w->complete(true);
      return;
    }
  }
  permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  for (auto& w : waiters_) {
    if (w->try_claim()) w->complete(true);
  }
  waiters_.clear();
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quillpost_platform
