/*
 * Loads and saves provider state as JSON text for one account, running the store calls on a
 * blocking pool. The flavour supplies a key prefix and the error texts, and both write methods go
 * through save, differing only in the only_if_absent flag.
 */
#include "quillpost_core/object/account_state_store.hpp"

#include <nlohmann/json.hpp>

#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core {

namespace qcp = quillpost_contracts::provider;

qcp::ProviderFuture<std::optional<std::string>> AccountStateStore::load_state(std::string key) {
  using Result = std::expected<std::optional<std::string>, qcp::ProviderError>;
  // The task gets its own copies: it reads nothing of this frame.
  auto task = [store = store_, name = flavour_.key_prefix + key, account = account_,
               failed = flavour_.read_failed, stopped = flavour_.worker_stopped]() noexcept -> Result {
    // The lambda is noexcept, so an exception that left it would end the process; it becomes the
    // worker stopped error instead.
    try {
      auto value = quillpost_store::provider_state::load(store, account, name);
      if (!value) return std::unexpected(qcp::ProviderError::protocol(failed));
      // A record that is no longer JSON is a failed read: the provider must not take it for a missing or
      // an empty record.
      if (*value && !nlohmann::json::accept(**value))
        return std::unexpected(qcp::ProviderError::protocol(failed));
      // A missing record skips the JSON test above and comes back as an empty optional, which is a
      // success and not an error.
      return std::move(*value);
    } catch (...) {
      return std::unexpected(qcp::ProviderError::protocol(stopped));
    }
  };
  auto result = co_await quillpost_platform::blocking(*pool_, std::move(task));
  co_return result;
}

qcp::ProviderFuture<bool> AccountStateStore::save(std::string key, std::string json, bool only_if_absent) {
  using Result = std::expected<bool, qcp::ProviderError>;
  // The text is not parsed here, so the caller must pass valid JSON: load_state answers a record
  // that does not parse with an error.
  auto task = [store = store_, name = flavour_.key_prefix + key, text = std::move(json), account = account_,
               only_if_absent, failed = flavour_.save_failed,
               stopped = flavour_.worker_stopped]() noexcept -> Result {
    try {
      auto written = quillpost_store::provider_state::save(store, account, name, text, only_if_absent);
      if (!written) return std::unexpected(qcp::ProviderError::protocol(failed));
      // False is a successful answer of the store, not a failure.
      return *written;
    } catch (...) {
      return std::unexpected(qcp::ProviderError::protocol(stopped));
    }
  };
  auto result = co_await quillpost_platform::blocking(*pool_, std::move(task));
  co_return result;
}

qcp::ProviderFuture<bool> AccountStateStore::write_state(std::string key, std::string json) {
  co_return co_await save(std::move(key), std::move(json), false);
}

qcp::ProviderFuture<bool> AccountStateStore::write_state_if_absent(std::string key, std::string json) {
  co_return co_await save(std::move(key), std::move(json), true);
}

}  // namespace quillpost_core
