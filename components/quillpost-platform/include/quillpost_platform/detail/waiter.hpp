#pragma once
// Internal building block of every waiting primitive: one suspended coroutine and the protocol that
// decides, exactly once, whether it is woken (granted) or cancelled. Not part of the API.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quillpost_platform::detail {

class WaiterRegistry;

class Waiter {
 public:
  Waiter() = default;
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Claims the waiter. Exactly one party (a waker, the canceller or runtime shut-down) gets true and must
  // then call complete() (the shut-down path excepted). Wakers skip waiters they fail to claim.
  bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

  // Resumes the waiting coroutine with `granted` on its own executor (posted, never inline), so it may be
  // called under a primitive's lock and from any thread.
  void complete(bool granted);

  // Request size (semaphore permits); free for the owning primitive to use.
  std::uint64_t amount = 0;

 private:
  friend class WaiterRegistry;
  friend boost::asio::awaitable<bool> suspend(std::function<void(const std::shared_ptr<Waiter>&)>,
                                              std::function<void(const std::shared_ptr<Waiter>&)>);
  std::atomic<bool> claimed_{false};
  std::atomic<WaiterRegistry*> registry_{nullptr};
  std::move_only_function<void(bool)> resume_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Suspends the calling coroutine on a new waiter. `enqueue` runs once, before suspension, with the new
// waiter: it takes the primitive's lock and either completes the waiter at once or queues it. `unlink`
// runs when the awaiting operation is cancelled and the canceller claimed the waiter: it removes the waiter
// from the primitive's queue (and lets later waiters proceed if needed). Both run while the primitive is
// alive, so they may capture it by pointer. Returns the value given to complete(); false when cancelled
// (also when the coroutine was already cancelled before the call).
boost::asio::awaitable<bool> suspend(std::function<void(const WaiterPtr&)> enqueue,
                                     std::function<void(const WaiterPtr&)> unlink);

}  // namespace quillpost_platform::detail
