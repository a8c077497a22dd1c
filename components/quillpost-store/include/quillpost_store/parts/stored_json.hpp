#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store_error.hpp"

/// The JSON texts the store keeps in its columns and settings rows. Everything is written by
/// the shared compact writer and read back by the shared strict reader: one value per text,
/// blanks around it only, duplicate members refused, unknown members of shared records read
/// over, required members checked, integers range-checked.
namespace quillpost_store {

/// The compact text of a record as the store keeps it.
template <class T>
std::string write_stored_json(const T& value) {
  return quillpost_contracts::json::to_json_text(value);
}

/// Reads a text fetched on its own. Errors: `Json` carrying the reader's description.
template <class T>
std::expected<T, StoreError> read_stored_json(std::string_view text) {
  auto value = quillpost_contracts::json::read_json<T>(text);
  if (!value) return std::unexpected(StoreError::json(value.error().message()));
  return std::move(*value);
}

/// The column conversion failure of a text column whose JSON does not read; the reader's
/// description is carried as the cause.
StoreError json_column_error(std::string_view column, const quillpost_contracts::json::JsonError& cause);

/// Reads an optional JSON column of the current row by name: NULL gives none, a text is read
/// as one T. Errors (all `Sql`): a missing column, a column that is neither NULL nor TEXT, and
/// a text that does not read (`ColumnConversion` naming the column and the reader's error).
template <class T>
std::expected<std::optional<T>, StoreError> read_json_column(const Statement& row, std::string_view column) {
  auto text = QP_TRY(row.get<std::optional<std::string>>(column));
  if (!text) return std::optional<T>{};
  auto value = quillpost_contracts::json::read_json<T>(*text);
  if (!value) return std::unexpected(json_column_error(column, value.error()));
  return std::optional<T>{std::move(*value)};
}

/// One capability set object (the 22 flags required, the two limits optional). Errors: `Json`.
std::expected<quillpost_contracts::provider::CapabilitySet, StoreError> read_capability_set_json(
    std::string_view text);

/// One array of attachment objects; "[]" gives an empty list, any other top-level value fails.
/// Errors: `Json`.
std::expected<std::vector<quillpost_contracts::model::AttachmentMeta>, StoreError> read_attachment_meta_json(
    std::string_view text);

/// The attendee list of an event column (an array of attendee objects or five-element arrays; a
/// missing `kind` is Individual). NULL gives none. Errors: as `read_json_column`.
std::expected<std::optional<std::vector<quillpost_contracts::model::Attendee>>, StoreError>
read_attendee_json(const Statement& row, std::string_view column);

/// The reminder list of an event column (objects with `minutes_before` and an optional
/// `description`, or two-element arrays). NULL gives none. Errors: as `read_json_column`.
std::expected<std::optional<std::vector<quillpost_contracts::model::Reminder>>, StoreError>
read_reminder_json(const Statement& row, std::string_view column);

/// A labelled list of a contact column (`emails_json`, `phones_json`, `addresses_json`): objects
/// with `label` and `value`, or two-element arrays. NULL gives none. Errors: as `read_json_column`.
std::expected<std::optional<std::vector<quillpost_contracts::model::Labelled>>, StoreError>
read_labelled_json(const Statement& row, std::string_view column);

/// The digits of a stored local identifier (the content of its JSON string), checked by the one
/// identifier parse every reader shares: only ASCII digits and not empty ("ID must contain decimal
/// digits"), above 18446744073709551615 "ID out of range", 0 or above 9223372036854775807 "ID must
/// be a positive SQLite row ID". Leading zeros are accepted.
std::expected<quillpost_contracts::identity::LocalId, std::string_view> read_local_id_digits(
    std::string_view digits);

/// A stored local identifier as a whole JSON text: a string read by `read_local_id_digits`.
/// Errors: `Json` (another JSON type, or one of the three identifier texts).
std::expected<quillpost_contracts::identity::LocalId, StoreError> read_local_id_json(std::string_view text);

}  // namespace quillpost_store
