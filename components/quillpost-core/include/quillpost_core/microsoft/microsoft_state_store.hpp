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

/// Whose provider records a state store holds: the prefix of their keys and the service named in the
/// error texts.
struct StateStoreFlavour {
  std::string key_prefix = "graph:";
  std::string service = "Microsoft";
  /// The Gmail provider's records: under its own keys, failures naming Google.
  static StateStoreFlavour google() { return StateStoreFlavour{"", "Google"}; }
};

/// Every failure is a Protocol error with a fixed text (the store's own message is dropped): "Could not
/// read Microsoft state", "Could not save Microsoft state" (also a key over 8192 bytes or a value over
/// 8 MiB, with the prefix counted) and "Microsoft state worker stopped".
///
/// The same rows serve the Gmail provider, whose records are kept under their own keys and whose failures
/// name Google: see `StateStoreFlavour::google`.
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
