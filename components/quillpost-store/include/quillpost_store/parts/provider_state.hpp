#pragma once
// Small per-account records of a provider (table google_provider_state): a text key and a JSON text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::provider_state {

/// The longest key and JSON text stored; exactly at the limit is accepted.
inline constexpr std::size_t kLongestKey = 8192;
inline constexpr std::size_t kLongestValue = 8388608;

/// The JSON text stored under `key` for the account, none when there is no row. Errors: `Sql`, the pool's.
std::expected<std::optional<std::string>, StoreError> load(const Store& store,
                                                           quillpost_contracts::identity::LocalId account,
                                                           std::string_view key);

/// Stores `json` under `key` in one statement: replacing an earlier value, or with `only_if_absent`
/// leaving an existing row untouched. Answers whether a row was written. Errors: `Invalid` "Google state
/// exceeds storage limits" (key or text over its limit; nothing is written), `Sql`, the writer's.
std::expected<bool, StoreError> save(const Store& store, quillpost_contracts::identity::LocalId account,
                                     std::string_view key, std::string_view json, bool only_if_absent);

}  // namespace quillpost_store::provider_state
