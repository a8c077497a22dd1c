// "configuration." commands: the state of the configuration exchange between the user's devices, switching
// it on or off, and running it now.

#include <optional>
#include <string>

#include "bodies.hpp"
#include "quillpost_core/configuration_exchange.hpp"

namespace quillpost_ipc::commands {

namespace configuration = quillpost_core::configuration;

boost::asio::awaitable<void> configuration_status(Call call, Core core) {
  call.answer(std::expected<configuration::ConfigurationStatus, quillpost_core::CoreError>(
      configuration::configuration_status(core)));
  co_return;
}

boost::asio::awaitable<void> configuration_configure(Call call, Core core, bool enabled,
                                                     std::optional<std::string> directory) {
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
  call.answer(std::expected<configuration::ConfigurationStatus, quillpost_core::CoreError>(
      configuration::configuration_status(core)));
}

boost::asio::awaitable<void> configuration_sync_now(Call call, Core) {
  call.reject(configuration::configuration_unsupported());
  co_return;
}

}  // namespace quillpost_ipc::commands
