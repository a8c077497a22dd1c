#pragma once
// The failure of every step of the mail transfer engine.

#include <string_view>
#include <variant>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_transfer {

/// A store step failed, a provider call failed (or one of the engine's own refusals, made as a provider
/// `Protocol` or `Unsupported` failure), or a store task ended without giving an answer.
struct TransferError {
  struct WorkerStopped {
    friend bool operator==(const WorkerStopped&, const WorkerStopped&) = default;
  };

  std::variant<quillpost_store::StoreError, quillpost_contracts::provider::ProviderError, WorkerStopped>
      value;

  static TransferError store(quillpost_store::StoreError error) { return {std::move(error)}; }
  static TransferError provider(quillpost_contracts::provider::ProviderError error) {
    return {std::move(error)};
  }
  static TransferError worker_stopped() { return {WorkerStopped{}}; }

  [[nodiscard]] const quillpost_store::StoreError* store_error() const {
    return std::get_if<quillpost_store::StoreError>(&value);
  }
  [[nodiscard]] const quillpost_contracts::provider::ProviderError* provider_error() const {
    return std::get_if<quillpost_contracts::provider::ProviderError>(&value);
  }
  [[nodiscard]] bool stopped_worker() const { return std::holds_alternative<WorkerStopped>(value); }

  friend bool operator==(const TransferError&, const TransferError&) = default;
};

/// The engine's own refusal: the provider failure `Protocol` carrying `text`.
TransferError protocol_failure(std::string_view text);

}  // namespace quillpost_transfer
