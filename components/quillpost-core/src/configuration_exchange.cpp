#include "quillpost_core/configuration_exchange.hpp"

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_store/configuration.hpp"

namespace quillpost_core::configuration {

ConfigurationStatus configuration_status(const Core&) {
  ConfigurationStatus status;
  status.state = "unsupported";
  status.detail = std::string(kStoredOnThisDevice);
  return status;
}

CoreError configuration_unsupported() {
  return provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(
      "iCloud configuration synchronization on this platform"));
}

boost::asio::awaitable<std::expected<void, CoreError>> disable_configuration_exchange(Core core) {
  auto job = [](const quillpost_store::Store& store) -> std::expected<void, quillpost_store::StoreError> {
    auto switched = quillpost_store::configuration::disable_enabled_exchange(store);
    if (!switched) return std::unexpected(switched.error());
    return {};
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

}  // namespace quillpost_core::configuration
