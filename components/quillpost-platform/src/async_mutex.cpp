#include "quillpost_platform/async_mutex.hpp"

#include <functional>

namespace asio = boost::asio;

namespace quillpost_platform {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->unlock();
}

asio::awaitable<std::expected<AsyncMutexGuard, Cancelled>> AsyncMutex::lock() {
  std::function<void(const detail::WaiterPtr&)> enqueue = [this](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      if (w->try_claim()) {
        w->complete(true);
      } else {
        locked_ = false;
      }
      return;
    }
    waiters_.push_back(w);
  };
  std::function<void(const detail::WaiterPtr&)> unlink = [this](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, w);
  };
  if (auto guard = try_lock()) co_return std::move(*guard);
  bool granted = co_await detail::suspend(std::move(enqueue), std::move(unlink));
  if (!granted) co_return std::unexpected(Cancelled{});
  co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->try_claim()) {
      w->complete(true);  // ownership passes directly: locked_ stays true
      return;
    }
  }
  locked_ = false;
}

}  // namespace quillpost_platform
