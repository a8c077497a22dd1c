#pragma once
// The one error of the sync engine.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_sync {

/// What ended a step of the engine. `Provider` and `Store` carry the failing component's error
/// unchanged; `WorkerStopped` is a blocking task that delivered no result; `Notice` is a fixed
/// text for the user after which the actor starts the next pass at once.
struct SyncError {
  struct Provider {
    quillpost_contracts::provider::ProviderError error;
    friend bool operator==(const Provider&, const Provider&) = default;
  };
  struct ProviderContext {
    std::string context;
    quillpost_contracts::provider::ProviderError error;
    friend bool operator==(const ProviderContext&, const ProviderContext&) = default;
  };
  struct Store {
    quillpost_store::StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
  };
  struct WorkerStopped {
    friend bool operator==(const WorkerStopped&, const WorkerStopped&) = default;
  };
  struct Notice {
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
  };

  std::variant<Provider, ProviderContext, Store, WorkerStopped, Notice> value;

  static SyncError provider(quillpost_contracts::provider::ProviderError error) {
    return {Provider{std::move(error)}};
  }
  static SyncError store(quillpost_store::StoreError error) { return {Store{std::move(error)}}; }
  static SyncError worker_stopped() { return {WorkerStopped{}}; }
  static SyncError notice(std::string text) { return {Notice{std::move(text)}}; }

  /// The provider error of `Provider`, else null.
  [[nodiscard]] const quillpost_contracts::provider::ProviderError* provider_error() const {
    const auto* p = std::get_if<Provider>(&value);
    return p ? &p->error : nullptr;
  }
  /// The store error of `Store`, else null.
  [[nodiscard]] const quillpost_store::StoreError* store_error() const {
    const auto* s = std::get_if<Store>(&value);
    return s ? &s->error : nullptr;
  }
  [[nodiscard]] bool is_provider(quillpost_contracts::provider::ProviderErrorKind kind) const {
    const auto* e = provider_error();
    return e && e->kind() == kind;
  }
  [[nodiscard]] bool is_store(quillpost_store::StoreErrorKind kind) const {
    const auto* e = store_error();
    return e && e->kind() == kind;
  }
  [[nodiscard]] bool is_notice() const { return std::holds_alternative<Notice>(value); }
  [[nodiscard]] bool is_worker_stopped() const { return std::holds_alternative<WorkerStopped>(value); }

  friend bool operator==(const SyncError&, const SyncError&) = default;
};

/// "Sync worker stopped".
inline constexpr std::string_view kWorkerStoppedText = "Sync worker stopped";

}  // namespace quillpost_sync
