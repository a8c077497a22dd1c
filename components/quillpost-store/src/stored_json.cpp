/*
 * Reads JSON text kept by the store into contract types and reports failures as StoreError. Some
 * readers take the text itself; others take a statement and a column name and yield an optional
 * inside the result. Both sorts lean on the shared templates read_stored_json and
 * read_json_column, fixed here to one type per function.
 */
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;

StoreError json_column_error(std::string_view column, const quillpost_contracts::json::JsonError& cause) {
  // Both SQLite codes are 0, so is_database_busy answers false for this error. Column "a" with
  // cause "b" reads "column a does not read: b".
  return StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0,
                                  "column " + std::string(column) + " does not read: " + cause.message()});
}

std::expected<quillpost_contracts::provider::CapabilitySet, StoreError> read_capability_set_json(
    std::string_view text) {
  return read_stored_json<quillpost_contracts::provider::CapabilitySet>(text);
}

std::expected<std::vector<quillpost_contracts::model::AttachmentMeta>, StoreError> read_attachment_meta_json(
    std::string_view text) {
  return read_stored_json<std::vector<quillpost_contracts::model::AttachmentMeta>>(text);
}

std::expected<std::optional<std::vector<quillpost_contracts::model::Attendee>>, StoreError>
read_attendee_json(const Statement& row, std::string_view column) {
  return read_json_column<std::vector<quillpost_contracts::model::Attendee>>(row, column);
}

std::expected<std::optional<std::vector<quillpost_contracts::model::Reminder>>, StoreError>
read_reminder_json(const Statement& row, std::string_view column) {
  return read_json_column<std::vector<quillpost_contracts::model::Reminder>>(row, column);
}

std::expected<std::optional<std::vector<quillpost_contracts::model::Labelled>>, StoreError>
read_labelled_json(const Statement& row, std::string_view column) {
  return read_json_column<std::vector<quillpost_contracts::model::Labelled>>(row, column);
}

std::expected<LocalId, std::string_view> read_local_id_digits(std::string_view digits) {
  return quillpost_contracts::identity::parse_local_id(digits);
}

std::expected<LocalId, StoreError> read_local_id_json(std::string_view text) {
  // The id is held as a JSON string, so the quotes come off first and the digits are parsed
  // second.
  auto digits = QP_TRY(read_stored_json<std::string>(text));
  auto id = read_local_id_digits(digits);
  // The digit parser reports plain text, which is wrapped here so that callers see one error type.
  if (!id) return std::unexpected(StoreError::json(std::string(id.error())));
  return *id;
}

}  // namespace quillpost_store
