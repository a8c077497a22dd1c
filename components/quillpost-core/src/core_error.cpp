#include "quillpost_core/core_error.hpp"

#include <variant>

namespace quillpost_core {

namespace provider = quillpost_contracts::provider;
using quillpost_store::StoreError;
using quillpost_store::StoreErrorKind;

CoreError protocol_error(std::string_view message) {
  return CoreError{"Protocol", std::string(message), false};
}

CoreError core_error(std::string_view code, std::string_view message, bool retryable) {
  return CoreError{std::string(code), std::string(message), retryable};
}

CoreError provider_error_to_core(const provider::ProviderError& error) {
  const auto kind = error.kind();
  const bool retryable =
      kind == provider::ProviderErrorKind::Network || kind == provider::ProviderErrorKind::Throttled;
  return CoreError{std::string(provider::code_of(kind)), error.display_text(), retryable};
}

CoreError storage_error_to_core(const StoreError& error) {
  switch (error.kind()) {
    case StoreErrorKind::Sql: {
      if (error.is_database_busy()) return core_error("Busy", texts::kDatabaseBusy, true);
      return protocol_error(texts::kLocalStorageFailed);
    }
    case StoreErrorKind::PoolTimeout:
      return core_error("Busy", texts::kDatabaseBusy, true);
    case StoreErrorKind::Busy:
      return core_error("Busy", texts::kAccountBusy, true);
    case StoreErrorKind::NotFound:
      return provider_error_to_core(provider::ProviderError{provider::ProviderError::NotFound{}});
    case StoreErrorKind::Forbidden:
      return provider_error_to_core(
          provider::ProviderError{provider::ProviderError::Auth{provider::AuthError::PermissionDenied}});
    case StoreErrorKind::Unsupported:
      // The feature text is one of the store's constant texts; the provider variant cannot hold a run-time
      // view, so the message is built the same way the provider's display text builds it.
      return CoreError{"Unsupported", "Not supported: " + std::string(error.message()), false};
    case StoreErrorKind::Conflict:
      return CoreError{"Conflict", std::string(error.message()), false};
    case StoreErrorKind::CacheLimit:
      return core_error("CacheLimit", texts::kCacheFull, false);
    case StoreErrorKind::Invalid:
      return protocol_error(error.message());
    case StoreErrorKind::Io:
    case StoreErrorKind::Pool:
    case StoreErrorKind::Json:
      break;
  }
  return protocol_error(texts::kLocalStorageFailed);
}

}  // namespace quillpost_core
