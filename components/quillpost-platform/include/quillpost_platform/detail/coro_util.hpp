#pragma once
// Small coroutine adaptors shared by the public templates. Not part of the API.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace quillpost_platform::detail {

// Awaits `task` and stores its value; lets value-returning work run where an awaitable<void> is needed.
template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

inline boost::asio::awaitable<void> store_done(boost::asio::awaitable<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

// Runs `a` and `b` concurrently (on a strand of the caller's executor) until both have finished; the
// moment one finishes, the other is cancelled through its Asio cancellation slot. Cancelling the caller
// cancels both. Returns 0 or 1, whichever finished first, or -1 when the caller was already cancelled (then
// neither runs). An exception from `a` is rethrown when `a` finished first; otherwise exceptions are dropped.
boost::asio::awaitable<int> race(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

template <typename T>
bool is_success(const T&) {
  return false;
}
template <typename T>
requires requires(const T& t) { t.has_value(); }
bool is_success(const T& t) { return t.has_value(); }

}  // namespace quillpost_platform::detail
