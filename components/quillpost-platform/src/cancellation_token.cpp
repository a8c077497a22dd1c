#include "quillpost_platform/cancellation_token.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "quillpost_platform/detail/waiter.hpp"

namespace asio = boost::asio;

namespace quillpost_platform {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::deque<detail::WaiterPtr> waiters;
  std::vector<std::weak_ptr<State>> children;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    for (auto& w : state_->waiters) {
      if (w->try_claim()) w->complete(true);
    }
    state_->waiters.clear();
    children.swap(state_->children);
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

asio::awaitable<void> CancellationToken::cancelled() const {
  // The state is kept alive by this frame's copy of the token.
  std::shared_ptr<State> state = state_;
  std::function<void(const detail::WaiterPtr&)> enqueue = [state](const detail::WaiterPtr& w) {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) {
      if (w->try_claim()) w->complete(true);
      return;
    }
    state->waiters.push_back(w);
  };
  std::function<void(const detail::WaiterPtr&)> unlink = [state](const detail::WaiterPtr& w) {
    std::lock_guard lock(state->mutex);
    std::erase(state->waiters, w);
  };
  co_await detail::suspend(std::move(enqueue), std::move(unlink));
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

}  // namespace quillpost_platform
