#include "quillpost_core/microsoft/microsoft_state_store.hpp"

#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/provider_state.hpp"

namespace quillpost_core {

namespace qcp = quillpost_contracts::provider;

qcp::ProviderFuture<std::optional<std::string>> MicrosoftStateStore::load_state(std::string key) {
  using Result = std::expected<std::optional<std::string>, qcp::ProviderError>;
  const std::string full = flavour_.key_prefix + key;
  const auto* store = &store_;
  const auto* name = &full;
  const auto account = account_;
  const auto* service = &flavour_.service;
  auto result =
      co_await quillpost_platform::blocking(*pool_, [store, name, account, service]() noexcept -> Result {
        try {
          auto value = quillpost_store::provider_state::load(*store, account, *name);
          if (!value)
            return std::unexpected(qcp::ProviderError::protocol("Could not read " + *service + " state"));
          return std::move(*value);
        } catch (...) {
          return std::unexpected(qcp::ProviderError::protocol(*service + " state worker stopped"));
        }
      });
  co_return result;
}

qcp::ProviderFuture<bool> MicrosoftStateStore::save(std::string key, std::string json, bool only_if_absent) {
  using Result = std::expected<bool, qcp::ProviderError>;
  const std::string full = flavour_.key_prefix + key;
  const auto* store = &store_;
  const auto* name = &full;
  const auto* text = &json;
  const auto account = account_;
  const auto* service = &flavour_.service;
  auto result = co_await quillpost_platform::blocking(
      *pool_, [store, name, text, account, only_if_absent, service]() noexcept -> Result {
        try {
          auto written = quillpost_store::provider_state::save(*store, account, *name, *text, only_if_absent);
          if (!written)
            return std::unexpected(qcp::ProviderError::protocol("Could not save " + *service + " state"));
          return *written;
        } catch (...) {
          return std::unexpected(qcp::ProviderError::protocol(*service + " state worker stopped"));
        }
      });
  co_return result;
}

qcp::ProviderFuture<void> MicrosoftStateStore::write_state(std::string key, std::string json) {
  auto written = co_await save(std::move(key), std::move(json), false);
  if (!written) co_return std::unexpected(written.error());
  co_return std::expected<void, qcp::ProviderError>{};
}

qcp::ProviderFuture<bool> MicrosoftStateStore::write_state_if_absent(std::string key, std::string json) {
  co_return co_await save(std::move(key), std::move(json), true);
}

qcp::ProviderFuture<void> MicrosoftStateStore::remove_state(std::string key) {
  const std::string full = flavour_.key_prefix + key;
  auto remove = [this, &full]() -> std::expected<void, qcp::ProviderError> {
    if (!quillpost_store::provider_state::remove(store_, account_, full))
      return std::unexpected(qcp::ProviderError::protocol("Could not save " + flavour_.service + " state"));
    return {};
  };
  co_return co_await quillpost_platform::blocking(
      *pool_, [&remove, this]() noexcept -> std::expected<void, qcp::ProviderError> {
        try {
          return remove();
        } catch (...) {
          return std::unexpected(qcp::ProviderError::protocol(flavour_.service + " state worker stopped"));
        }
      });
}

}  // namespace quillpost_core
