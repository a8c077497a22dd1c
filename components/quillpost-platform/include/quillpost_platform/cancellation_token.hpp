#pragma once
// CancellationToken: a cancel flag for long-lived loops, settable from any thread, with child tokens
// (cancelling a parent cancels its children, not the reverse). Copies share the same flag.
//
//   while (!token.is_cancelled()) {
//     auto item = co_await with_cancellation(token, rx.recv());
//     if (!item) break;                    // Cancelled
//     ...
//   }

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quillpost_platform {

class CancellationToken {
 public:
  // A new, uncancelled root token.
  CancellationToken();

  // Cancels this token and its children (transitively) and wakes every cancelled() waiter. Any thread;
  // idempotent.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is), or when the awaiting coroutine
  // itself is cancelled; check is_cancelled() to tell the two apart.
  boost::asio::awaitable<void> cancelled() const;
  // A token cancelled together with this one (or on its own).
  CancellationToken child() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillpost_platform
