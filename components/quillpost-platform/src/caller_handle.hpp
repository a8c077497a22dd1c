#pragma once
// The hold of a handler (a branch's end, a group's start) on the state of the operation that a caller
// awaits. A handler that Asio destroys without calling it (only when the execution context shuts down)
// drops the caller's own handler, kept in the state's `done`, with it: otherwise the caller's frame and
// the state would keep each other alive.

#include <memory>
#include <utility>

namespace quillpost_platform::detail {

template <typename State>
class CallerHandle {
 public:
  explicit CallerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  CallerHandle(CallerHandle&& other) noexcept = default;
  CallerHandle& operator=(CallerHandle&&) = delete;
  ~CallerHandle() {
    if (state_) {
      auto abandoned = std::move(state_->done);
    }
  }

  // The state, for a handler that is being called: from then on the caller's handler is its to call.
  std::shared_ptr<State> take() { return std::move(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillpost_platform::detail
