#pragma once
// A deadline for one awaited step: when it passes on the injectable clock, `on_expire` runs (it closes
// the connection, which makes the pending operation fail) and the caller sees `expired()`. Create, await
// and disarm on one strand.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_platform/clock.hpp"

namespace quillpost_connection {

/// The clock of a limits value: the injected one, or the system clock.
inline quillpost_platform::Clock& clock_or_system(quillpost_platform::Clock* clock) {
  return clock != nullptr ? *clock : quillpost_platform::SystemClock::instance();
}

class Deadline {
 public:
  Deadline(boost::asio::any_io_executor strand, quillpost_platform::Clock& clock,
           std::chrono::milliseconds limit, std::function<void()> on_expire)
      : state_(std::make_shared<State>()) {
    state_->on_expire = std::move(on_expire);
    boost::asio::co_spawn(strand, watch(&clock, clock.steady_now() + limit, state_),
                          boost::asio::bind_cancellation_slot(state_->signal.slot(), boost::asio::detached));
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  /// Stops the deadline; an expiry that already happened stays recorded.
  void disarm() {
    if (state_->disarmed) return;
    state_->disarmed = true;
    state_->on_expire = nullptr;
    state_->signal.emit(boost::asio::cancellation_type::terminal);
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    std::function<void()> on_expire;
    bool expired = false;
    bool disarmed = false;
  };

  static boost::asio::awaitable<void> watch(quillpost_platform::Clock* clock,
                                            quillpost_platform::Clock::SteadyTime deadline,
                                            std::shared_ptr<State> state) {
    auto slept = co_await clock->sleep_until(deadline);
    if (!slept || state->disarmed) co_return;
    state->expired = true;
    if (state->on_expire) state->on_expire();
  }

  std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> hold_result(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

/// Runs `task` on `strand` and resumes the caller with its result. Every step of one connection runs on
/// the connection's strand, so a deadline's expiry never races the socket. (Coroutine lambdas with
/// captures are avoided on purpose: g++ 12 mishandles their closure's lifetime.)
///
/// The caller's cancellation is relayed by hand: Asio 1.81's own forwarding into a co_spawn on another
/// executor posts a pointer into the caller's slot handler, which is freed when the spawned coroutine
/// finishes first (a use-after-free when cancellation and completion cross). The relay signal is shared
/// with the posted emit and is emitted on the strand, where the spawned coroutine runs.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor strand, boost::asio::awaitable<T> task) {
  auto relay = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot parent = state.slot();
  if (parent.is_connected()) {
    parent.assign([relay, strand](boost::asio::cancellation_type type) {
      boost::asio::post(strand, [relay, type] { relay->emit(type); });
    });
  }
  // co_spawn needs a default-constructible result; the optional is always filled.
  auto r = co_await boost::asio::co_spawn(
      strand, hold_result(std::move(task)),
      boost::asio::bind_cancellation_slot(relay->slot(), boost::asio::use_awaitable));
  if (parent.is_connected()) parent.clear();
  co_return std::move(*r);
}

}  // namespace quillpost_connection
