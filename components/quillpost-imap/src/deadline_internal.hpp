#pragma once
// A deadline for one awaited step: when it passes, `on_expire` runs (it closes the connection, which
// makes the pending operation fail) and the caller sees `expired()`. Create and await on one strand.

#include <chrono>
#include <functional>
#include <memory>

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillpost_imap::detail {

class Deadline {
 public:
  Deadline(boost::asio::any_io_executor ex, std::chrono::milliseconds limit, std::function<void()> on_expire)
      : state_(std::make_shared<State>(ex)) {
    state_->on_expire = std::move(on_expire);
    state_->timer.expires_after(limit);
    state_->timer.async_wait([s = state_](const boost::system::error_code& ec) {
      if (ec || s->disarmed) return;
      s->expired = true;
      if (s->on_expire) s->on_expire();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  /// Stops the deadline; an expiry that already happened stays recorded.
  void disarm() {
    if (!state_->disarmed) {
      state_->disarmed = true;
      state_->on_expire = nullptr;
      state_->timer.cancel();
    }
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expire;
    bool expired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> state_;
};

/// Runs the coroutine `f()` on `strand` and resumes the caller with its result. Every step of one
/// connection runs on the connection's strand, so a deadline's expiry never races the socket.
template <class T, class F>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor strand, F f) {
  // co_spawn needs a default-constructible result; the optional is always filled.
  auto r = co_await boost::asio::co_spawn(
      strand,
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<T>> { co_return co_await f(); },
      boost::asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace quillpost_imap::detail
