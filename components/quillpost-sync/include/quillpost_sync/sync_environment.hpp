#pragma once
// What every task of the sync engine runs on: the runtime's executor, its blocking pool and the
// injectable clock.

#include <expected>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store_error.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/sync_error.hpp"

namespace quillpost_sync {

/// Called with the step's name after each step of the outbound replay that cannot be undone (a write
/// the store committed, or the server's acceptance of a message) and after each commit of offline bodies
/// ("offline bodies stored"). Tests stop the process there, as a crash would, and check that the next run
/// converges; the program leaves it empty.
using StepHook = std::function<void(std::string_view step)>;

struct SyncEnvironment {
  boost::asio::any_io_executor executor;
  quillpost_platform::BlockingPool* blocking = nullptr;
  quillpost_platform::Clock* clock = nullptr;
  StepHook step_hook;

  /// Reports a finished durable step to the hook, when there is one.
  void passed_step(std::string_view step) const {
    if (step_hook) step_hook(step);
  }

  /// The runtime's executor and pool with the system clock, or `clock` when given.
  static SyncEnvironment of(quillpost_platform::Runtime& runtime, quillpost_platform::Clock* clock = nullptr);
};

namespace detail {
template <class T>
struct StoreResult;
template <class T>
struct StoreResult<std::expected<T, quillpost_store::StoreError>> {
  using type = T;
};
template <class T>
struct StoreResult<std::expected<T, SyncError>> {
  using type = T;
};
inline SyncError as_sync_error(quillpost_store::StoreError error) {
  return SyncError::store(std::move(error));
}
inline SyncError as_sync_error(SyncError error) { return error; }
}  // namespace detail

/// Runs one store operation on the blocking pool with the thread marked as a background writer
/// (the mark is restored afterwards). `work()` returns std::expected<T, StoreError> (a store
/// error becomes `SyncError::Store`) or std::expected<T, SyncError>; a task that throws
/// `SyncError::WorkerStopped`. `work` is taken by reference and must live until the await ends (a lambda
/// inside the co_await expression, or a local of the calling coroutine).
//
// Only a pointer travels into the pool task: g++ 12 destroys the captures of a capturing lambda
// twice when it is moved through a coroutine parameter.
template <class F>
auto run_store_op(quillpost_platform::BlockingPool* pool, F&& work) -> boost::asio::awaitable<
    std::expected<typename detail::StoreResult<std::invoke_result_t<F&>>::type, SyncError>> {
  using T = typename detail::StoreResult<std::invoke_result_t<F&>>::type;
  using Result = std::expected<T, SyncError>;
  auto* task = &work;
  auto result = co_await quillpost_platform::blocking(*pool, [task]() noexcept -> Result {
    try {
      auto outcome = quillpost_store::run_as_background_writer(*task);
      if (!outcome) return std::unexpected(detail::as_sync_error(std::move(outcome.error())));
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*outcome);
      }
    } catch (...) {
      return std::unexpected(SyncError::worker_stopped());
    }
  });
  co_return result;
}

}  // namespace quillpost_sync
