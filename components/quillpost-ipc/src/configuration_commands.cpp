// "configuration." commands: the state of the configuration exchange between the user's devices, switching
// it on or off, and running it now. Where the core runs no background workers (the desktop program) the
// exchange is not offered: only switching it off without a folder is accepted.

#include <optional>
#include <string>

#include "bodies.hpp"
#include "quillpost_core/object/configuration_exchange.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"

namespace quillpost_ipc::commands {

namespace configuration = quillpost_core::configuration;

boost::asio::awaitable<void> configuration_status(Call call, Core core) {
  auto status = co_await configuration::configuration_status(core);
  call.answer(std::move(status));
}

boost::asio::awaitable<void> configuration_configure(Call call, Core core, bool enabled,
                                                     std::optional<std::string> directory) {
  if (core.background_workers()) {
    const quillpost_store::Store* store = &core.store();
    auto job = [store, enabled, &directory]() {
      return configuration::configure_configuration_exchange(*store, enabled, directory);
    };
    auto switched = co_await quillpost_core::run_blocking_task(
        core.blocking_pool(), quillpost_core::texts::kStorageWorkerStopped, job);
    if (!switched) {
      call.reject(switched.error());
      co_return;
    }
    configuration::wake_configuration_workers(core);
  } else {
    // Only switching off without a folder is possible here; a folder chosen while switching off would
    // be stored for an exchange that never runs.
    if (enabled || directory) {
      call.reject(configuration::configuration_unsupported());
      co_return;
    }
    auto switched = co_await configuration::disable_configuration_exchange(core);
    if (!switched) {
      call.reject(switched.error());
      co_return;
    }
  }
  auto status = co_await configuration::configuration_status(core);
  call.answer(std::move(status));
}

boost::asio::awaitable<void> configuration_sync_now(Call call, Core core) {
  if (!core.background_workers()) {
    call.reject(configuration::configuration_unsupported());
    co_return;
  }
  configuration::wake_configuration_workers(core);
  call.answer(std::expected<void, quillpost_core::CoreError>{});
}

}  // namespace quillpost_ipc::commands
