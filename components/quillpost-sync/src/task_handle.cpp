/*
 * Starts a coroutine as a background task that is cancelled when its TaskHandle is destroyed or
 * assigned over. Handle, coroutine and probes share one State through shared_ptr, so a task may
 * outlive its handle. Cancelling only signals the token and does not wait for the end; finished
 * tells when that has come.
 */
#include "quillpost_sync/task_handle.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_sync {

struct TaskHandle::State {
  quillpost_platform::CancellationToken token;
  std::atomic<bool> finished{false};
};

namespace {

boost::asio::awaitable<void> guarded(std::shared_ptr<TaskHandle::State> state,
                                     boost::asio::awaitable<void> body) {
  try {
    auto r = co_await quillpost_platform::with_cancellation(state->token, std::move(body));
    (void)r;
  } catch (const std::exception& e) {
    // An exception after cancellation is expected as part of stopping, so it is not logged.
    if (!state->token.is_cancelled()) std::fprintf(stderr, "quillpost-sync: task ended: %s\n", e.what());
  }
  state->finished = true;
}

}  // namespace

TaskHandle TaskHandle::spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  auto state = handle.state_;
  // The completion handler sets the flag too, which covers exceptions not derived from
  // std::exception that leave guarded early.
  boost::asio::co_spawn(executor, guarded(state, std::move(body)),
                        [state](std::exception_ptr) { state->finished = true; });
  return handle;
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // Without this the replaced task would run on with no handle left to cancel it.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { cancel(); }

void TaskHandle::cancel() {
  if (state_) state_->token.cancel();
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

std::function<bool()> TaskHandle::finished_probe() const {
  // Captures the state and not the handle, so the probe still works after the handle is moved or
  // destroyed.
  return [state = state_] { return !state || state->finished.load(); };
}

}  // namespace quillpost_sync
