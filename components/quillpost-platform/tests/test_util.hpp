#pragma once
// Helpers for the platform tests: run coroutines in the background and wait for conditions without
// sleeping (a yield loop; the wall-clock bound only turns a hang into a failure).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/runtime.hpp"

namespace qp_test {

/// The order in which concurrent waiters were served, recorded from any thread.
struct Log {
  std::mutex mutex;
  std::vector<int> order;
  void add(int v) {
    std::lock_guard lock(mutex);
    order.push_back(v);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

template <typename Pred>
bool wait_until(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

template <typename T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> p) {
  T value = co_await std::move(task);
  p->set_value(std::move(value));
}

inline boost::asio::awaitable<void> fulfil_void(boost::asio::awaitable<void> task,
                                                std::shared_ptr<std::promise<void>> p) {
  co_await std::move(task);
  p->set_value();
}

// Starts `task` on the runtime; the future gets its result.
template <typename T>
std::future<T> start(quillpost_platform::Runtime& rt, boost::asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  if constexpr (std::is_void_v<T>) {
    rt.spawn(fulfil_void(std::move(task), std::move(p)));
  } else {
    rt.spawn(fulfil(std::move(task), std::move(p)));
  }
  return f;
}

template <typename T>
bool is_ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace qp_test
