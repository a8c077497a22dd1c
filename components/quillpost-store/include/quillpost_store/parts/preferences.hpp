#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// The interface preferences: one JSON object of 26 named values kept under "ui.preferences",
/// its members in byte order. Missing members take their defaults when read.
namespace quillpost_store::preferences {

using quillpost_contracts::model::JsonValue;

/// The preferences with the defaults of this device filled in for missing keys; the default
/// of "layout.calendar_overview" is false while a device policy row exists. Reads on the
/// caller's connection (inside its transaction, if any). Errors: `Sql`, `Json` (stored text
/// that is not JSON), the `Invalid` texts of `validate_preferences` for a stored object that
/// breaks the rules.
std::expected<JsonValue, StoreError> load_preferences(Database& db);

/// Checks a proposed (possibly partial) preferences object, members in byte order of their
/// keys, the first failure deciding. Errors: `Invalid` "Settings must be an object",
/// "Unknown or unavailable preference", "Invalid preference value".
std::expected<void, StoreError> validate_preferences(const JsonValue& value);

/// The same check under the name the preference writer uses.
inline std::expected<void, StoreError> read_preferences_json(const JsonValue& value) {
  return validate_preferences(value);
}

/// `validate_preferences`, then refuses the device-local keys. Errors: those of
/// `validate_preferences`, `Invalid` "Device-local preference cannot be shared".
std::expected<void, StoreError> validate_shared_preferences(const JsonValue& value);

/// False for the device-local keys "appearance.language" and "layout.calendar_overview".
bool is_shared_preference(std::string_view key);

/// Checks `changes`, then in one write transaction reads the current object, publishes every
/// shared key whose value differs as the configuration record "preference/" + key, stores the
/// current object overlaid with the changes and, after the commit, sends the settings notice.
/// Errors: those of `validate_preferences` (nothing written, no notice), `Sql`, `Json`, the
/// configuration record errors, the writer's (rolled back, no notice).
std::expected<void, StoreError> save_preferences(const Store& store, const JsonValue& changes);

}  // namespace quillpost_store::preferences

namespace quillpost_store {

/// The generation of the assistant rules: the non-negative integer member "generation" of the
/// object under "internal.ai.assistant.rules.v1", 0 without a row or such a member.
/// Errors: `Sql`, `Json` (stored text that is not JSON).
std::expected<std::uint64_t, StoreError> assistant_rules_generation(Database& db);

}  // namespace quillpost_store
