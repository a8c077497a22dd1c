#include "quillpost_gmail/state_store.hpp"

namespace quillpost_gmail {

using quillpost_contracts::provider::ProviderFuture;

ProviderFuture<std::optional<nlohmann::json>> MemoryStateStore::load_state(std::string key) {
  std::lock_guard lock(mutex_);
  ++reads_;
  auto found = rows_.find(key);
  if (found == rows_.end()) co_return std::optional<nlohmann::json>();
  co_return std::optional<nlohmann::json>(found->second);
}

ProviderFuture<void> MemoryStateStore::write_state(std::string key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  ++writes_;
  rows_[std::move(key)] = std::move(value);
  co_return std::expected<void, quillpost_contracts::provider::ProviderError>();
}

ProviderFuture<bool> MemoryStateStore::write_state_if_absent(std::string key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  ++writes_;
  co_return rows_.emplace(std::move(key), std::move(value)).second;
}

std::map<std::string, nlohmann::json> MemoryStateStore::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

std::size_t MemoryStateStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t MemoryStateStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace quillpost_gmail
