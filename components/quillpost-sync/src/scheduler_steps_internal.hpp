#pragma once
// What the account supervisor and the account connection share: the store step that waits out a busy
// database, and the timer leg of a race.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_core::scheduler::detail {

inline constexpr std::string_view kAccountStorageStopped = "Account storage worker stopped";

inline std::chrono::milliseconds busy_wait(std::uint32_t attempt) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kSteps[] = {milliseconds(100), milliseconds(250), milliseconds(500),
                                            milliseconds(1000)};
  return kSteps[std::min<std::uint32_t>(attempt, 3)];
}

inline bool is_busy_database(const quillpost_store::StoreError& error) {
  return storage_error_to_core(error).code == "Busy";
}

// Runs a store step, waiting 100, 250, 500 and then every 1000 ms while the database is busy.
template <class T, class F>
boost::asio::awaitable<std::expected<T, CoreError>> store_step_retrying_busy(
    quillpost_sync::SyncEnvironment env, F* work) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto result = co_await quillpost_sync::run_store_op(env.blocking, *work);
    if (result) {
      if constexpr (std::is_void_v<T>) {
        co_return std::expected<T, CoreError>{};
      } else {
        co_return std::move(*result);
      }
    }
    if (result.error().is_worker_stopped()) co_return std::unexpected(protocol_error(kAccountStorageStopped));
    const auto* store_error = result.error().store_error();
    if (!store_error) co_return std::unexpected(protocol_error(kAccountStorageStopped));
    if (!is_busy_database(*store_error)) co_return std::unexpected(storage_error_to_core(*store_error));
    auto slept = co_await env.clock->sleep_for(busy_wait(attempt));
    if (!slept) co_return std::unexpected(protocol_error(kAccountStorageStopped));
  }
}

// Sets *which to value when the deadline passes first.
boost::asio::awaitable<void> sleep_into(quillpost_platform::Clock* clock,
                                        quillpost_platform::Clock::SteadyTime deadline, int* which,
                                        int value);

}  // namespace quillpost_core::scheduler::detail
