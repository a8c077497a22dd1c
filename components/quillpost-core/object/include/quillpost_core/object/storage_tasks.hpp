#pragma once
// Work that blocks (the store, the keychain) run on the Core's blocking pool and awaited from a coroutine.

#include <exception>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core {

/// Runs `work()` (returning std::expected<T, CoreError>) on `pool` and awaits it. A task that does not
/// complete (it threw) answers "Protocol" with `stopped_text`, not retryable; nothing of the exception
/// reaches the message. `work` is taken by reference and must live until the await ends: pass a lambda
/// inside the co_await expression or a local of the calling coroutine.
//
// Only lambdas that refer to frames travel through coroutine parameters here: g++ 12 destroys the captures
// of a capturing lambda twice when it is moved through a coroutine parameter.
template <class F>
auto run_blocking_task(quillpost_platform::BlockingPool& pool, std::string_view stopped_text, F&& work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  auto* task = &work;
  auto result = co_await quillpost_platform::blocking(pool, [task, stopped_text]() noexcept -> Result {
    try {
      return (*task)();
    } catch (...) {
      return std::unexpected(protocol_error(stopped_text));
    }
  });
  co_return result;
}

/// Runs one storage task: `work(store)` returns std::expected<T, quillpost_store::StoreError>; it runs on
/// the blocking pool with its own copy of the store handle, the store error is converted there, and a task
/// that does not complete answers "Storage worker stopped". `work` is taken by reference as for
/// `run_blocking_task`.
template <class F>
auto run_storage_task(Core core, F&& work) -> boost::asio::awaitable<
    std::expected<typename std::invoke_result_t<F&, const quillpost_store::Store&>::value_type, CoreError>> {
  using T = typename std::invoke_result_t<F&, const quillpost_store::Store&>::value_type;
  auto* task = &work;
  const quillpost_store::Store* store = &core.store();
  auto result = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped,
                                           [task, store]() -> std::expected<T, CoreError> {
                                             const quillpost_store::Store copy = *store;
                                             auto outcome = (*task)(copy);
                                             if (!outcome)
                                               return std::unexpected(storage_error_to_core(outcome.error()));
                                             if constexpr (std::is_void_v<T>) {
                                               return {};
                                             } else {
                                               return std::move(*outcome);
                                             }
                                           });
  co_return result;
}

}  // namespace quillpost_core
