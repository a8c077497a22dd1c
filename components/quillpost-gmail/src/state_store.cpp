#include "quillpost_gmail/state_store.hpp"

#include <set>
#include <utility>
#include <vector>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_gmail {

using quillpost_contracts::provider::ProviderFuture;

namespace {

constexpr std::size_t kLongestKey = 8192;
constexpr std::size_t kLongestValue = 8388608;

bool fits(const std::string& key, const nlohmann::json& value) {
  return key.size() <= kLongestKey &&
         value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <= kLongestValue;
}

// The write failure of a value the row cannot hold.
quillpost_contracts::provider::ProviderError too_large() {
  return quillpost_contracts::provider::ProviderError::protocol(
      "Could not save Google synchronization state");
}

// The compact JSON text of a value, or none when it holds a string that is not UTF-8 (no JSON text can
// carry it).
std::optional<std::string> json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::json parse_state_text(std::string_view text) {
  // The member names seen so far in each object being read, and whether one came twice.
  std::vector<std::pair<std::set<std::string>, bool>> objects;
  const nlohmann::json::parser_callback_t watch = [&objects](int, nlohmann::json::parse_event_t event,
                                                             nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      objects.emplace_back();
    } else if (event == Event::key && !objects.empty()) {
      if (!objects.back().first.insert(parsed.get<std::string>()).second) objects.back().second = true;
    } else if (event == Event::object_end && !objects.empty()) {
      if (objects.back().second) parsed = nullptr;
      objects.pop_back();
    }
    return true;
  };
  return quillpost_contracts::json::parse_limited_or_discarded(text, watch);
}

ProviderFuture<std::optional<nlohmann::json>> MemoryStateStore::load_state(std::string key) {
  std::lock_guard lock(mutex_);
  ++reads_;
  auto found = rows_.find(key);
  if (found == rows_.end()) co_return std::optional<nlohmann::json>();
  co_return std::optional<nlohmann::json>(found->second);
}

ProviderFuture<void> MemoryStateStore::write_state(std::string key, nlohmann::json value) {
  if (!fits(key, value)) co_return std::unexpected(too_large());
  std::lock_guard lock(mutex_);
  ++writes_;
  rows_[std::move(key)] = std::move(value);
  co_return std::expected<void, quillpost_contracts::provider::ProviderError>();
}

ProviderFuture<bool> MemoryStateStore::write_state_if_absent(std::string key, nlohmann::json value) {
  if (!fits(key, value)) co_return std::unexpected(too_large());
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

ProviderFuture<std::optional<nlohmann::json>> StoredStateStore::load_state(std::string key) {
  QP_CO_LET(auto text, rows_->load_state(std::move(key)));
  if (!text) co_return std::optional<nlohmann::json>();
  auto value = parse_state_text(*text);
  if (value.is_discarded())
    co_return std::unexpected(quillpost_contracts::provider::ProviderError::protocol(
        "Could not read Google synchronization state"));
  co_return std::optional<nlohmann::json>(std::move(value));
}

ProviderFuture<void> StoredStateStore::write_state(std::string key, nlohmann::json value) {
  auto text = json_text(value);
  if (!text) co_return std::unexpected(too_large());
  QP_CO_AWAIT_CHECK(rows_->write_state(std::move(key), std::move(*text)));
  co_return std::expected<void, quillpost_contracts::provider::ProviderError>{};
}

ProviderFuture<bool> StoredStateStore::write_state_if_absent(std::string key, nlohmann::json value) {
  auto text = json_text(value);
  if (!text) co_return std::unexpected(too_large());
  co_return co_await rows_->write_state_if_absent(std::move(key), std::move(*text));
}

}  // namespace quillpost_gmail
