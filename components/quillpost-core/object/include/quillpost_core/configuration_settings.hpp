#pragma once
// Two storage steps the configuration exchange's neighbours run on the blocking pool: reading a setting
// that holds one JSON string, and the portable identifier under which an account profile travels in shared
// configuration records.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/core_error.hpp"

namespace quillpost_store {
class Store;
}

namespace quillpost_core {

/// The value of the setting `key` when its JSON is a string; none when the key has no row. A stored value
/// that is not one JSON string is a storage failure. Blocking.
std::expected<std::optional<std::string>, CoreError> read_text_setting(const quillpost_store::Store& store,
                                                                       std::string_view key);

}  // namespace quillpost_core

namespace quillpost_core::configuration {

/// The portable identifier of the account profile `profile`. A profile that has none recorded is a
/// storage failure, never an empty answer. Blocking.
std::expected<std::string, CoreError> profile_portable_id(const quillpost_store::Store& store,
                                                          quillpost_contracts::identity::LocalId profile);

}  // namespace quillpost_core::configuration
