#pragma once
// Blocking storage work of the mail views, mail actions and compose operations whose steps answer
// core errors of their own (permission refusals, selection rules) beside converted store errors.

#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core::detail {

/// Runs `work(store)` (returning std::expected<T, CoreError>) on the blocking pool with its own copy of
/// the store handle; a task that does not complete answers "Storage worker stopped". `work` is taken by
/// reference as for `run_blocking_task`.
template <class F>
auto run_core_task(Core core, F&& work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, const quillpost_store::Store&>> {
  using Result = std::invoke_result_t<F&, const quillpost_store::Store&>;
  auto* task = &work;
  const quillpost_store::Store* store = &core.store();
  auto result = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped,
                                           [task, store]() -> Result {
                                             const quillpost_store::Store copy = *store;
                                             return (*task)(copy);
                                           });
  co_return result;
}

/// A store result with its error converted for the interface.
template <class T>
std::expected<T, CoreError> converted(std::expected<T, quillpost_store::StoreError> result) {
  if (!result) return std::unexpected(storage_error_to_core(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace quillpost_core::detail
