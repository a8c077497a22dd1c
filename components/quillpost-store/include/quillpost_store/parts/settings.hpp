#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// The settings table: one compact JSON value under each dotted key. Keys beginning
/// "internal." hold the store's and the core's own state.
namespace quillpost_store {

/// The statements by which settings rows are read and written, used as they stand.
namespace settings_sql {
inline constexpr std::string_view read_value = "SELECT value_json FROM settings WHERE key=?1";
inline constexpr std::string_view key_exists = "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?1)";
inline constexpr std::string_view upsert_value =
    "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
    "value_json=excluded.value_json";
/// Replaces an existing value only; the value is bound first, the key second.
inline constexpr std::string_view replace_value = "UPDATE settings SET value_json=?1 WHERE key=?2";
inline constexpr std::string_view delete_key = "DELETE FROM settings WHERE key=?1";
}  // namespace settings_sql

/// The key of the interface preferences object.
inline constexpr std::string_view ui_preferences_key = "ui.preferences";
/// The prefix of an account's removal marker (followed by the account id in decimal).
inline constexpr std::string_view account_removal_prefix = "internal.account_removal.";

/// The stored value of a key, none without a row. Errors: `Sql`.
std::expected<std::optional<std::string>, StoreError> setting_value_json(Database& db, std::string_view key);

/// Whether a row with the key exists. Errors: `Sql`.
std::expected<bool, StoreError> setting_exists(Database& db, std::string_view key);

/// Replaces the value of an existing key; returns the number of rows changed (0 without a
/// row). Errors: `Sql`.
std::expected<int, StoreError> replace_setting(Database& db, std::string_view key,
                                               std::string_view value_json);

/// Deletes one key on the writer connection in autocommit mode; success whether or not the
/// key existed. Sends no change notice. Errors: `Sql`, the writer's.
std::expected<void, StoreError> delete_setting(const Store& store, std::string_view key);

/// The record of an idempotent event creation, kept under "internal.event_creation." + the
/// calendar id + "." + the hexadecimal SHA-256 of the UID: when the creation started, and the
/// row it produced once known.
struct Creation {
  quillpost_contracts::DateTime stamp;
  std::optional<quillpost_contracts::identity::LocalId> id;

  friend bool operator==(const Creation&, const Creation&) = default;
  friend constexpr auto describe(std::type_identity<Creation>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<Creation>({"Creation", "quillpost_store"},
                                     reflect::field("stamp", &Creation::stamp),
                                     reflect::field("id", &Creation::id));
  }
};

/// Completes a creation record read earlier in the same transaction: without a record, or
/// when its id is already set, answers false and writes nothing; otherwise sets the id, writes
/// the whole record over the existing row and answers true. Errors: `Sql`.
std::expected<bool, StoreError> record_event_creation_id(Database& db, std::string_view key,
                                                         const std::optional<Creation>& record,
                                                         quillpost_contracts::identity::LocalId id);

/// The interface preferences with the defaults of this device filled in, read on a reader
/// connection. Errors: those of `preferences::load_preferences`, the reader pool's.
std::expected<quillpost_contracts::model::JsonValue, StoreError> load_ui_preferences(const Store& store);

}  // namespace quillpost_store
