#pragma once
// Small per-account records that a provider keeps between calls (pending uploads and sends, delta state
// too large for a sync token). The core implements it over the store; providers only see this interface.

#include <optional>
#include <string>

#include "quillpost_contracts/provider/provider_future.hpp"

namespace quillpost_contracts::provider {

/// A key/value store scoped to one account. Values are compact JSON texts. Safe to call concurrently.
/// Every failure is a Protocol error with a fixed text of the implementation.
class ProviderStateStore {
 public:
  virtual ~ProviderStateStore() = default;

  /// The value stored under `key`, or nothing when there is none. Only reads.
  virtual ProviderFuture<std::optional<std::string>> load_state(std::string key) = 0;
  /// Stores `json` under `key`, replacing any earlier value; answers whether a row was written (always
  /// true on success).
  virtual ProviderFuture<bool> write_state(std::string key, std::string json) = 0;
  /// Stores `json` under `key` only when no value exists; answers whether it stored it. Exactly one of
  /// two racing writers of one key gets true.
  virtual ProviderFuture<bool> write_state_if_absent(std::string key, std::string json) = 0;
};

}  // namespace quillpost_contracts::provider
