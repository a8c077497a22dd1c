#pragma once
// Storage steps the configuration exchange's neighbours run on the blocking pool: reading a setting that
// holds one JSON string, the mark of a device's first start with its exchange switched on, and the portable
// identifier under which an account profile travels in shared configuration records.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {
class Store;
}

namespace quillpost_core {

/// The value of the setting `key` when its JSON is a string; none when the key has no row. A stored value
/// that is not one JSON string is a storage failure. Blocking.
std::expected<std::optional<std::string>, CoreError> read_text_setting(const quillpost_store::Store& store,
                                                                       std::string_view key);

/// The setting that marks a device opened under its device policy whose configuration exchange was
/// switched on at its first start.
inline constexpr std::string_view kCloudInitializedKey = "internal.mobile.cloud_initialized";

/// Stores `kCloudInitializedKey` with the JSON value true (inserted, or replacing what was there). Blocking.
/// Errors: the writer's, `Sql`.
std::expected<void, quillpost_store::StoreError> mark_cloud_initialized(const quillpost_store::Store& store);

}  // namespace quillpost_core

namespace quillpost_core::configuration {

/// The portable identifier of the account profile `profile`. A profile without a configuration row, or one
/// whose identifier is not text, is a storage failure, never an empty answer. Blocking.
std::expected<std::string, CoreError> profile_portable_id(const quillpost_store::Store& store,
                                                          quillpost_contracts::identity::LocalId profile);

}  // namespace quillpost_core::configuration
