#pragma once
// The per-account rows in which the Gmail provider keeps what outlives one call: checkpoints, folder
// baselines, and the records that make uploads idempotent by content.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/provider/provider_state_store.hpp"

namespace quillpost_gmail {

// The JSON value of a stored state text; discarded when the text is not one JSON value. An object that
// holds a member twice reads as null: the program never writes one, and which of the two a reader kept
// would be a guess, so every reader of these rows refuses it as it refuses any value of the wrong type.
nlohmann::json parse_state_text(std::string_view text);

// Key/JSON rows of one account. Implementations are safe to call concurrently.
class ProviderStateStore {
 public:
  virtual ~ProviderStateStore() = default;
  // The value under `key`, none when absent.
  virtual quillpost_contracts::provider::ProviderFuture<std::optional<nlohmann::json>> load_state(
      std::string key) = 0;
  // Inserts or replaces.
  virtual quillpost_contracts::provider::ProviderFuture<void> write_state(std::string key,
                                                                          nlohmann::json value) = 0;
  // Inserts only when the key is absent; answers whether it inserted.
  virtual quillpost_contracts::provider::ProviderFuture<bool> write_state_if_absent(std::string key,
                                                                                    nlohmann::json value) = 0;
};

// Rows held in memory, for a provider whose rows need not outlive it (and for tests). They take what the
// program's rows take: a key of at most 8192 bytes and a value whose compact text is at most 8 MiB; a
// larger write is refused, as there, with Protocol "Could not save Google synchronization state".
class MemoryStateStore final : public ProviderStateStore {
 public:
  quillpost_contracts::provider::ProviderFuture<std::optional<nlohmann::json>> load_state(
      std::string key) override;
  quillpost_contracts::provider::ProviderFuture<void> write_state(std::string key,
                                                                  nlohmann::json value) override;
  quillpost_contracts::provider::ProviderFuture<bool> write_state_if_absent(std::string key,
                                                                            nlohmann::json value) override;
  // A copy of every row.
  std::map<std::string, nlohmann::json> rows() const;
  // Counts of calls, to show which operations touch the store.
  std::size_t reads() const;
  std::size_t writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> rows_;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
};

// The account's rows as the program keeps them (JSON texts in the store), seen as JSON values. A stored
// text that is not JSON reads as Protocol "Could not read Google synchronization state"; a value with a
// string that is not UTF-8 fails to save with Protocol "Could not save Google synchronization state".
class StoredStateStore final : public ProviderStateStore {
 public:
  explicit StoredStateStore(std::shared_ptr<quillpost_contracts::provider::ProviderStateStore> rows)
      : rows_(std::move(rows)) {}
  quillpost_contracts::provider::ProviderFuture<std::optional<nlohmann::json>> load_state(
      std::string key) override;
  quillpost_contracts::provider::ProviderFuture<void> write_state(std::string key,
                                                                  nlohmann::json value) override;
  quillpost_contracts::provider::ProviderFuture<bool> write_state_if_absent(std::string key,
                                                                            nlohmann::json value) override;

 private:
  std::shared_ptr<quillpost_contracts::provider::ProviderStateStore> rows_;
};

}  // namespace quillpost_gmail
