#pragma once
// The provider state store of one Microsoft account: the Graph provider's records (pending and confirmed
// draft uploads and sends), kept in the store under keys prefixed "graph:".

#include <optional>
#include <string>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/provider_state_store.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core {

/// Whose provider records a state store holds: the prefix of their keys and the texts of its failures.
struct StateStoreFlavour {
  std::string key_prefix = "graph:";
  std::string read_failed = "Could not read Microsoft state";
  std::string save_failed = "Could not save Microsoft state";
  std::string worker_stopped = "Microsoft state worker stopped";
  /// The Gmail provider's records: under its own keys, with the Google texts "Could not read Google
  /// synchronization state", "Could not save Google synchronization state" and "Google storage worker
  /// stopped".
  static StateStoreFlavour google() {
    return StateStoreFlavour{"", "Could not read Google synchronization state",
                             "Could not save Google synchronization state", "Google storage worker stopped"};
  }
};

/// Every failure is a Protocol error with a fixed text of the flavour (the store's own message is
/// dropped): for Microsoft "Could not read Microsoft state", "Could not save Microsoft state" (also a key
/// over 8192 bytes or a value over 8 MiB, with the prefix counted, and a failed removal) and "Microsoft
/// state worker stopped" (the blocking task ended without an answer).
///
/// The same rows serve the Gmail provider, whose records are kept under their own keys and whose failures
/// have the Google texts: see `StateStoreFlavour::google`.
class MicrosoftStateStore final : public quillpost_contracts::provider::ProviderStateStore {
 public:
  MicrosoftStateStore(quillpost_store::Store store, quillpost_platform::BlockingPool& pool,
                      quillpost_contracts::identity::LocalId account, StateStoreFlavour flavour = {})
      : store_(std::move(store)), pool_(&pool), account_(account), flavour_(std::move(flavour)) {}

  quillpost_contracts::provider::ProviderFuture<std::optional<std::string>> load_state(
      std::string key) override;
  quillpost_contracts::provider::ProviderFuture<void> write_state(std::string key, std::string json) override;
  quillpost_contracts::provider::ProviderFuture<bool> write_state_if_absent(std::string key,
                                                                            std::string json) override;
  quillpost_contracts::provider::ProviderFuture<void> remove_state(std::string key) override;

 private:
  quillpost_contracts::provider::ProviderFuture<bool> save(std::string key, std::string json,
                                                           bool only_if_absent);

  quillpost_store::Store store_;
  quillpost_platform::BlockingPool* pool_;
  quillpost_contracts::identity::LocalId account_;
  StateStoreFlavour flavour_;
};

}  // namespace quillpost_core
