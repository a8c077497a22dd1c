#include "quillpost_platform/detail/waiter.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace quillpost_platform::detail {

// Tracks the waiters whose coroutine is suspended on an execution context. When the context shuts down
// (io_context destructor), their handlers are destroyed, which destroys the coroutine frames; without this
// a frame that owns the primitive it waits on (frame -> receiver -> queue -> waiter -> frame) would leak.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;  // NOLINT: Asio service protocol

  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Waiter* w) {
    std::lock_guard lock(mutex_);
    waiters_.insert(w);
  }
  void remove(Waiter* w) {
    std::lock_guard lock(mutex_);
    waiters_.erase(w);
  }

 private:
  void shutdown() override {
    std::vector<std::move_only_function<void(bool)>> doomed;
    {
      std::lock_guard lock(mutex_);
      for (Waiter* w : waiters_) {
        w->registry_.store(nullptr, std::memory_order_release);
        if (w->try_claim()) doomed.push_back(std::move(w->resume_));
      }
      waiters_.clear();
    }
    // Destroyed outside the lock: frame destructors may touch primitives and other waiters.
    doomed.clear();
  }

  std::mutex mutex_;
  std::unordered_set<Waiter*> waiters_;
};

Waiter::~Waiter() {
  if (WaiterRegistry* r = registry_.exchange(nullptr)) r->remove(this);
}

void Waiter::complete(bool granted) {
  if (WaiterRegistry* r = registry_.exchange(nullptr)) r->remove(this);
  auto resume = std::move(resume_);
  if (resume) resume(granted);
}

asio::awaitable<bool> suspend(std::function<void(const WaiterPtr&)> enqueue,
                              std::function<void(const WaiterPtr&)> unlink) {
  auto waiter = std::make_shared<Waiter>();
  auto initiate = [&waiter, &enqueue, &unlink](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto& registry = asio::use_service<WaiterRegistry>(asio::query(ex, asio::execution::context));
    waiter->resume_ = [h = std::move(handler), ex](bool granted) mutable {
      asio::post(ex, [h = std::move(h), granted]() mutable { std::move(h)(granted); });
    };
    waiter->registry_.store(&registry, std::memory_order_release);
    registry.add(waiter.get());
    if (slot.is_connected()) {
      slot.assign([w = waiter, unlink](asio::cancellation_type) {
        if (w->try_claim()) {
          unlink(w);
          w->complete(false);
        }
      });
    }
    enqueue(waiter);
  };
  try {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate,
                                                                                        asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // Asio throws operation_aborted before initiating when the coroutine was already cancelled.
    co_return false;
  }
}

}  // namespace quillpost_platform::detail
