#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// The tables whose row identifiers the store hands out itself, never twice.
enum class LocalIdKind : std::uint8_t {
  MailNotification = 0,
  Folder = 1,
  AccountProfile = 2,
  Message = 3,
  LocalOperation = 4,
  Event = 5,
  Calendar = 6,
  Contact = 7,
  AddressBook = 8,
  TaskList = 9,
  Task = 10,
};

/// The table of a kind ("events" ...).
std::string_view local_id_table(LocalIdKind kind);
/// The settings key of a kind's counter ("internal.event_sequence" ...).
std::string_view local_id_counter_key(LocalIdKind kind);

/// Raises the kind's counter to max(table maximum, stored counter) + `count` and returns it.
/// With count 1 the result is the identifier for a new row; with count 0 it only records the
/// table's current maximum so that ids of rows deleted afterwards are never handed out again.
/// Runs on the given connection, inside the caller's transaction.
/// Errors: `Sql`, `Json` (a counter that is not a JSON integer; nothing written),
/// `Invalid` "Local IDs exhausted" (nothing written).
std::expected<std::int64_t, StoreError> next_local_id(Database& db, LocalIdKind kind, std::int64_t count);

/// Allocates one identifier and checks it is a row id. Errors: those of `next_local_id`,
/// `Invalid` "ID must be a positive SQLite row ID" (the caller's rollback undoes the counter).
std::expected<std::int64_t, StoreError> next_local_row_id(Database& db, LocalIdKind kind);

/// Stores one settings row on the caller's connection (insert or replace the value).
/// Errors: `Sql`.
std::expected<void, StoreError> put_setting(Database& db, std::string_view key, std::string_view value_json);

}  // namespace quillpost_store
