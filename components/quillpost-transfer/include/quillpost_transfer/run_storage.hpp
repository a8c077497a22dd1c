#pragma once
// One store step of the engine, run as a blocking task.

#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_transfer/transfer_error.hpp"

namespace quillpost_transfer {

namespace detail {
template <class R>
struct StepValue;
template <class T, class E>
struct StepValue<std::expected<T, E>> {
  using type = T;
};
}  // namespace detail

/// Runs `step(store)` on `pool` with its own copy of the store handle and awaits it. The step answers
/// `std::expected<T, StoreError>` (its failure becomes a store failure) or `std::expected<T,
/// TransferError>` (returned as it is). A task that throws gives the stopped-worker failure. `step` is
/// taken by pointer and must live until the await ends.
template <class F>
auto run_storage(quillpost_platform::BlockingPool* pool, quillpost_store::Store store, F* step)
    -> boost::asio::awaitable<std::expected<
        typename detail::StepValue<std::invoke_result_t<F&, const quillpost_store::Store&>>::type,
        TransferError>> {
  using Raw = std::invoke_result_t<F&, const quillpost_store::Store&>;
  using T = typename detail::StepValue<Raw>::type;
  using Result = std::expected<T, TransferError>;
  auto* task = step;
  const quillpost_store::Store* handle = &store;
  auto result = co_await quillpost_platform::blocking(*pool, [task, handle]() noexcept -> Result {
    try {
      const quillpost_store::Store copy = *handle;
      auto outcome = (*task)(copy);
      if (!outcome) {
        if constexpr (std::is_same_v<typename Raw::error_type, TransferError>) {
          return std::unexpected(std::move(outcome.error()));
        } else {
          return std::unexpected(TransferError::store(std::move(outcome.error())));
        }
      }
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*outcome);
      }
    } catch (...) {
      return std::unexpected(TransferError::worker_stopped());
    }
  });
  co_return result;
}

}  // namespace quillpost_transfer
