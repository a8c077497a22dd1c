#include "quillpost_core/configuration_exchange.hpp"

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/configuration_files.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/settings_store.hpp"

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

boost::asio::awaitable<std::expected<void, CoreError>> exchange_configuration_round(Core core) {
  if (!core.background_workers()) co_return std::unexpected(configuration_unsupported());
  auto held = co_await core.lifecycle_lock().lock();
  if (!held) co_return std::unexpected(protocol_error(texts::kLifecycleUnavailable));
  const quillpost_store::Store* store = &core.store();
  auto job = [store]() -> std::expected<void, CoreError> {
    const quillpost_store::Store copy = *store;
    return files::exchange_through_folder(copy);
  };
  auto done = co_await run_blocking_task(core.blocking_pool(), "Configuration file worker stopped", job);
  co_return done;
}

boost::asio::awaitable<std::expected<void, CoreError>> disable_configuration_exchange(Core core) {
  auto job = [](const quillpost_store::Store& store) -> std::expected<void, quillpost_store::StoreError> {
    QP_CHECK(quillpost_store::configuration::disable_enabled_exchange(store));
    return {};
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

}  // namespace quillpost_core::configuration
