/*
 * Counting semaphore for coroutines that serves waiters in arrival order. acquire takes permits at
 * once if nobody queues; otherwise it suspends, and grant_locked later moves permits from
 * available_ to the waiter at the front. The count, the queue and the closed flag are shared under
 * mutex_. Grant, close and cancellation compete for a waiter through try_claim, and only the
 * winner resumes it.
 */
#include "quillpost_platform/semaphore.hpp"

#include <cstdint>
#include <functional>

namespace asio = boost::asio;

namespace quillpost_platform {

namespace {
constexpr std::uint64_t kClosedMark = ~std::uint64_t{0};
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Permits already held go back before the other's are taken over.
    release();
    sem_ = std::exchange(other.sem_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  // The fields are emptied first, so a second release returns nothing.
  Semaphore* s = std::exchange(sem_, nullptr);
  const std::size_t n = std::exchange(count_, 0);
  if (s != nullptr && n > 0) s->add_permits(n);
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

asio::awaitable<std::expected<SemaphorePermit, AcquireError>> Semaphore::acquire(std::size_t n) {
  if (is_closed()) co_return std::unexpected(AcquireError::Closed);
  if (auto permit = try_acquire(n)) co_return std::move(*permit);
  detail::WaiterPtr mine;
  std::function<void(const detail::WaiterPtr&)> enqueue = [this, n, &mine](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    mine = w;
    w->amount = n;
    if (closed_) {  // closed between the check above and now
      if (w->try_claim()) {
        w->amount = kClosedMark;
        w->complete(true);
      }
      return;
    }
    waiters_.push_back(w);
    // Permits may have come back after try_acquire failed, when no waiter was queued to receive
    // them; without this call the new waiter could sleep beside free permits.
    grant_locked();
  };
  std::function<void(const detail::WaiterPtr&)> unlink = [this](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, w);
    grant_locked();  // the head may have been the one blocking the others
  };
  bool granted = co_await detail::suspend(std::move(enqueue), std::move(unlink));
  if (!granted) co_return std::unexpected(AcquireError::Cancelled);
  // close also wakes with true, so only the mark in amount tells it from a real grant.
  if (mine->amount == kClosedMark) co_return std::unexpected(AcquireError::Closed);
  co_return SemaphorePermit(this, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  // Fails while anyone is queued, even with enough permits free, so that a newcomer cannot
  // overtake.
  if (closed_ || !waiters_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return SemaphorePermit(this, n);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(mutex_);
  available_ += n;
  grant_locked();
}

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  // Set under the same lock that empties the queue, so a later enqueue sees it and does not join a
  // queue nobody will wake.
  closed_ = true;
  for (auto& w : waiters_) {
    if (w->try_claim()) {
      w->amount = kClosedMark;  // woken without permits
      w->complete(true);
    }
  }
  waiters_.clear();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Semaphore::grant_locked() {
  while (!waiters_.empty()) {
    auto& head = waiters_.front();
    if (head->claimed()) {  // being cancelled: its canceller unlinks it
      waiters_.pop_front();
      continue;
    }
    // With 2 permits free and a head that wants 3, a later request for 1 waits too.
    if (head->amount > available_) return;
    if (head->try_claim()) {
      // Deducted here for the waiter, so the resumed acquire builds its permit without touching
      // the count.
      available_ -= head->amount;
      head->complete(true);
    }
    waiters_.pop_front();
  }
}

}  // namespace quillpost_platform
