#pragma once
// when_all: runs awaitables at the same time and waits for every one of them.
//
//   auto [stored, read] = co_await when_all(store_folder(...), fetch_folder(...));
//
// Asio's own ways of doing this (`a && b` of its awaitable operators, its parallel groups) are not safe
// on an io_context that several threads run: a task that ends on another thread while the group is
// still starting the next ones races the group, which ties itself to the caller's cancellation only
// after starting them all, and can leave that tie in place after the caller has gone on (a leak) or
// make it in a slot already freed; and a task is cancelled from whichever thread ended another one,
// while Asio's cancellation must be sent where the cancelled operation runs. Here the group's count, its
// start and its end run on a strand of its own, each task runs on a strand of its own (so tasks still
// run at the same time, on several threads: state they share needs a lock), and a task is cancelled on
// its own strand.
//
// Cancelling the caller cancels every task still running, and when a task ends with an exception the
// others are cancelled; when all have ended the first exception is rethrown. A task's value stays its
// own: errors carried as values (std::expected) cancel nothing.

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quillpost_platform {

// Runs every task of `tasks` until all have ended (see above).
boost::asio::awaitable<void> when_all(std::vector<boost::asio::awaitable<void>> tasks);

namespace detail {

// What a task of when_all gives back: its value, or std::monostate for a task without one.
template <typename T>
struct WhenAllValue {
  using type = T;
};
template <>
struct WhenAllValue<void> {
  using type = std::monostate;
};

template <typename T>
boost::asio::awaitable<void> store_value(boost::asio::awaitable<T> task,
                                         std::optional<typename WhenAllValue<T>::type>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}

}  // namespace detail

// Runs the tasks at the same time until all have ended (see above); their values in the same order,
// std::monostate in the place of a task without one.
template <typename... Ts>
boost::asio::awaitable<std::tuple<typename detail::WhenAllValue<Ts>::type...>> when_all(
    boost::asio::awaitable<Ts>... tasks) {
  std::tuple<std::optional<typename detail::WhenAllValue<Ts>::type>...> values;
  std::vector<boost::asio::awaitable<void>> stored;
  stored.reserve(sizeof...(Ts));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (stored.push_back(detail::store_value(std::move(tasks), &std::get<I>(values))), ...);
  }
  (std::index_sequence_for<Ts...>{});
  co_await when_all(std::move(stored));
  // Every task has ended without an exception, so each has stored its value.
  co_return std::apply(
      [](auto&... value) {
        return std::tuple<typename detail::WhenAllValue<Ts>::type...>(std::move(*value)...);
      },
      values);
}

}  // namespace quillpost_platform
