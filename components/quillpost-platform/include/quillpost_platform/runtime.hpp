#pragma once
// Runtime: the process's one io_context, run by N threads, plus its blocking pool.
//
//   Runtime rt;                                  // two to four io threads (the cores, within that)
//   rt.spawn(sync_loop(rt.executor(), ...));     // detached long-lived task
//   auto cfg = rt.block_on(load_config(...));    // start-up code on a plain thread
//   auto rows = co_await rt.blocking([&] { return db.query(...); });   // inside a coroutine

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/detail/coro_util.hpp"

namespace quillpost_platform {

namespace detail {

// Runs `job` on `pool`, then resumes the caller on its own executor. Not cancellable: the job always runs
// to the end and the caller resumes after it.
boost::asio::awaitable<void> run_blocking(BlockingPool& pool, std::move_only_function<void()> job);

// Awaits `ran` and then answers the value its job left in `out`.
template <typename R>
boost::asio::awaitable<R> result_after(boost::asio::awaitable<void> ran,
                                       std::shared_ptr<std::optional<R>> out) {
  co_await std::move(ran);
  co_return std::move(**out);
}

}  // namespace detail

// Runs `f()` on `pool` and resumes the awaiting coroutine on its executor with f's result (std::expected
// results included). `f` must not throw (see BlockingPool::submit). `f` is moved (an lvalue copied) to the
// pool thread and destroyed there; it may capture references to the caller's frame, which outlives the
// call.
//
// g++ 12 relocates an aggregate temporary built inside a co_await expression (a lambda's closure is one)
// and destroys it twice. So this is no coroutine: `f` goes into its job here, outside any co_await. A
// caller that hands over a lambda owning its captures names it first and passes it in; a lambda built
// inside the co_await expression captures only references, pointers and plain values.
template <typename F>
auto blocking(BlockingPool& pool, F&& f) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    return detail::run_blocking(pool, std::move_only_function<void()>(Fn(std::forward<F>(f))));
  } else {
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> job = [out, fn = Fn(std::forward<F>(f))]() mutable {
      out->emplace(fn());
    };
    return detail::result_after<R>(detail::run_blocking(pool, std::move(job)), std::move(out));
  }
}

/// The blocking pool of the Runtime whose io threads run `executor` (a strand of them included); null for an
/// executor of another context. For code that is given only an executor: the pool is shut down with its
/// runtime, before the io_context that resumes its callers goes.
BlockingPool* blocking_pool_of(const boost::asio::any_io_executor& executor);

class Runtime {
 public:
  struct Options {
    std::size_t io_threads = 0;         // 0: the cores, at least 2 and at most 4
    std::size_t blocking_threads = 32;  // upper bound of the blocking pool
  };

  Runtime();
  explicit Runtime(Options options);
  // stop(), then destroys the io_context: coroutines still suspended are destroyed (their frames' RAII
  // guards run), never resumed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  std::size_t io_thread_count() const noexcept;
  BlockingPool& blocking_pool() noexcept;

  // Starts `task` detached on the io threads. An exception escaping the task (including Asio's
  // operation_aborted after cancellation) is reported on stderr and otherwise ignored.
  void spawn(boost::asio::awaitable<void> task);

  // Runs `task` on the io threads and waits for it on the calling thread. For plain threads (start-up,
  // tests); calling it from an io thread would deadlock and terminates instead. An exception escaping
  // `task` is rethrown here.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(detail::store_result(std::move(task), &out));
      return std::move(*out);
    }
  }

  // Runs `f` on the blocking pool; see quillpost_platform::blocking.
  template <typename F>
  auto blocking(F&& f) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    return quillpost_platform::blocking(blocking_pool(), std::forward<F>(f));
  }

  // Orderly stop: finishes the blocking jobs already queued, stops the io_context and joins all threads.
  // Idempotent; must not be called from a runtime thread.
  void stop();

  // True on one of this runtime's io threads.
  bool on_io_thread() const noexcept;

 private:
  void block_on_void(boost::asio::awaitable<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillpost_platform
