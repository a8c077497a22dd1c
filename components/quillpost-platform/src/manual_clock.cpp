#include "quillpost_platform/manual_clock.hpp"

#include <functional>

namespace asio = boost::asio;

namespace quillpost_platform {

ManualClock::ManualClock(SystemTime start) : wall_(start), steady_(std::chrono::hours(1)) {}

Clock::SystemTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

asio::awaitable<std::expected<void, Cancelled>> ManualClock::sleep_until(SteadyTime deadline) {
  std::function<void(const detail::WaiterPtr&)> enqueue = [this, deadline](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    if (deadline <= steady_) {
      if (w->try_claim()) w->complete(true);
      return;
    }
    sleepers_.emplace(deadline, w);
    changed_.notify_all();
  };
  std::function<void(const detail::WaiterPtr&)> unlink = [this](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    std::erase_if(sleepers_, [&w](const auto& entry) { return entry.second == w; });
    changed_.notify_all();
  };
  bool woken = co_await detail::suspend(std::move(enqueue), std::move(unlink));
  if (!woken) co_return std::unexpected(Cancelled{});
  co_return std::expected<void, Cancelled>{};
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  if (d > Duration::zero()) {
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += d;
  }
  while (!sleepers_.empty() && sleepers_.begin()->first <= steady_) {
    auto w = std::move(sleepers_.begin()->second);
    sleepers_.erase(sleepers_.begin());
    if (w->try_claim()) w->complete(true);
  }
  changed_.notify_all();
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this, n] { return sleepers_.size() >= n; });
}

}  // namespace quillpost_platform
