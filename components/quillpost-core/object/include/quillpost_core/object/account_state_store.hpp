#pragma once
// The provider state store of one account: the records a provider keeps in the store (the Graph provider's
// pending and confirmed draft uploads and sends under keys prefixed "graph:", the Gmail provider's under its
// own keys), one flavour of keys and failure texts a maker.

#include <optional>
#include <string>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/provider_state_store.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core {

/// Whose provider records a state store holds: the prefix of their keys and the texts of its failures.
struct StateStoreFlavour {
  std::string key_prefix;
  std::string read_failed;
  std::string save_failed;
  std::string worker_stopped;
  /// The Graph provider's records: under "graph:", with the Microsoft texts "Could not read Microsoft
  /// state", "Could not save Microsoft state" and "Microsoft state worker stopped".
  static StateStoreFlavour microsoft() {
    return StateStoreFlavour{"graph:", "Could not read Microsoft state", "Could not save Microsoft state",
                             "Microsoft state worker stopped"};
  }
  /// The Gmail provider's records: under its own keys, with the Google texts "Could not read Google
  /// synchronization state", "Could not save Google synchronization state" and "Google storage worker
  /// stopped".
  static StateStoreFlavour google() {
    return StateStoreFlavour{"", "Could not read Google synchronization state",
                             "Could not save Google synchronization state", "Google storage worker stopped"};
  }
};

/// Every failure is a Protocol error with a fixed text of the flavour (the store's own message is
/// dropped): the read text (also a stored record that is not JSON), the save text (also a key over 8192 bytes
/// or a value over 8 MiB, with the prefix counted, and a failed removal) and the stopped text (the blocking
/// task ended without an answer). The Gmail provider's store is one of the Google flavour
/// (`StateStoreFlavour::google`).
class AccountStateStore : public quillpost_contracts::provider::ProviderStateStore {
 public:
  AccountStateStore(quillpost_store::Store store, quillpost_platform::BlockingPool& pool,
                    quillpost_contracts::identity::LocalId account, StateStoreFlavour flavour)
      : store_(std::move(store)), pool_(&pool), account_(account), flavour_(std::move(flavour)) {}

  quillpost_contracts::provider::ProviderFuture<std::optional<std::string>> load_state(
      std::string key) override;
  quillpost_contracts::provider::ProviderFuture<bool> write_state(std::string key, std::string json) override;
  quillpost_contracts::provider::ProviderFuture<bool> write_state_if_absent(std::string key,
                                                                            std::string json) override;
  /// Deletes the key's row. Without it every checkpoint piece and receipt the Gmail provider writes under
  /// a fresh key would stay stored for good, and the table would grow with each sync.

 private:
  quillpost_contracts::provider::ProviderFuture<bool> save(std::string key, std::string json,
                                                           bool only_if_absent);

  quillpost_store::Store store_;
  quillpost_platform::BlockingPool* pool_;
  quillpost_contracts::identity::LocalId account_;
  StateStoreFlavour flavour_;
};

/// The provider state store of one Microsoft account: the Graph provider's records, of the Microsoft
/// flavour.
class MicrosoftStateStore final : public AccountStateStore {
 public:
  MicrosoftStateStore(quillpost_store::Store store, quillpost_platform::BlockingPool& pool,
                      quillpost_contracts::identity::LocalId account)
      : AccountStateStore(std::move(store), pool, account, StateStoreFlavour::microsoft()) {}
};

}  // namespace quillpost_core
