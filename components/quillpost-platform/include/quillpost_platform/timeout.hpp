#pragma once
// with_timeout and with_cancellation: run an awaitable until it finishes or a deadline (from the injectable
// Clock) / a CancellationToken cuts it short. The cut-short operation is cancelled through its Asio
// cancellation slot and awaited to its end before these return, so nothing outlives the call.
//
//   auto r = co_await with_timeout(clock, 30s, session.fetch(uid));  // expected<expected<Msg,E>, TimedOut>

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/detail/coro_util.hpp"
#include "quillpost_platform/errors.hpp"

namespace quillpost_platform {

namespace detail {

inline boost::asio::awaitable<void> sleep_ignoring_result(Clock* clock, Clock::Duration d) {
  auto r = co_await clock->sleep_for(d);
  (void)r;
}

inline boost::asio::awaitable<void> token_cancelled(CancellationToken token) { co_await token.cancelled(); }

// Runs `op` against `trigger`; returns the op's value unless the trigger finished first. When both finish
// in the same instant and the op's value is a success (std::expected with a value, e.g. a granted lock or a
// received message), that value is kept rather than lost.
template <typename T, typename E>
boost::asio::awaitable<std::expected<T, E>> run_against(boost::asio::awaitable<T> op,
                                                        boost::asio::awaitable<void> trigger) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    boost::asio::awaitable<void> branch = store_done(std::move(op), &done);
    int first = co_await race(std::move(branch), std::move(trigger));
    if (first == 0) co_return std::expected<void, E>{};
    co_return std::unexpected(E{});
  } else {
    std::optional<T> out;
    boost::asio::awaitable<void> branch = store_result(std::move(op), &out);
    int first = co_await race(std::move(branch), std::move(trigger));
    if (out.has_value() && (first == 0 || is_success(*out))) co_return std::move(*out);
    co_return std::unexpected(E{});
  }
}

}  // namespace detail

// Runs `op` for at most `timeout` of `clock` time. Errors: TimedOut (the op was cancelled and awaited;
// also returned without running `op` when the caller was already cancelled). `clock` must outlive the call.
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Clock::Duration timeout,
                                                                boost::asio::awaitable<T> op) {
  return detail::run_against<T, TimedOut>(std::move(op), detail::sleep_ignoring_result(&clock, timeout));
}

// Runs `op` until it finishes or `token` is cancelled. Errors: Cancelled (the op was cancelled and awaited).
template <typename T>
boost::asio::awaitable<std::expected<T, Cancelled>> with_cancellation(CancellationToken token,
                                                                      boost::asio::awaitable<T> op) {
  return detail::run_against<T, Cancelled>(std::move(op), detail::token_cancelled(std::move(token)));
}

}  // namespace quillpost_platform
