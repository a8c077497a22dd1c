/*
 * Builds folder, calendar and job records from the row a statement currently stands on, and offers
 * the single-column readers that other row mappers can share. Columns are looked up by name, so a
 * query may select them in any order but has to supply each name a mapper asks for. Integers are
 * fetched as 64-bit values and checked before they are narrowed or turned into ids. The first
 * column that fails ends the mapping, and its StoreError is returned in place of a partly filled
 * record. Nothing here steps the statement or keeps state between calls.
 */
#include "quillpost_store/parts/row_mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/stored_values.hpp"

namespace quillpost_store {

namespace {

using quillpost_contracts::identity::LocalId;
namespace model = quillpost_contracts::model;

// The column is passed as text, so a caller that knows only an index converts it first. The
// refused value goes into the message: "column total value -1 is out of range".
StoreError out_of_range(std::string_view column, std::int64_t value) {
  return StoreError::sql(
      SqlError{SqlCondition::IntegerOutOfRange, 0, 0,
               "column " + std::string(column) + " value " + std::to_string(value) + " is out of range"});
}

// For values that were fetched but have no meaning in the model, such as an unknown role word or a
// NULL where a value is required. It shares the ColumnConversion condition with wrong_column_type,
// so only the message tells the two apart.
StoreError unreadable(std::string_view column, std::string_view detail) {
  return StoreError::sql(
      SqlError{SqlCondition::ColumnConversion, 0, 0,
               "column " + std::string(column) + " does not read: " + std::string(detail)});
}

std::string_view storage_class_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Float:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    // Null leaves the switch to reach the final return, which also gives the function a result for
    // a value outside the enumerators.
    case ColumnType::Null:
      break;
  }
  return "NULL";
}

// A column of the wrong storage class, named by its index, its name and the class it holds.
StoreError wrong_column_type(int index, std::string_view column, ColumnType found) {
  // A text value in the sync window column at index 6 would give "column 6 (sync_window_days)
  // holds TEXT".
  return StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0,
                                  "column " + std::to_string(index) + " (" + std::string(column) +
                                      ") holds " + std::string(storage_class_name(found))});
}

// NULL means the folder has no role and is a success. A word the model does not know is an error,
// so it can't pass for a folder without a role.
std::expected<std::optional<model::FolderRole>, StoreError> read_role(const Statement& row,
                                                                      std::string_view column) {
  auto text = QP_TRY(row.get<std::optional<std::string>>(column));
  if (!text) return std::optional<model::FolderRole>{};
  auto role = model::folder_role_from_store_text(*text);
  if (!role) return std::unexpected(unreadable(column, "unknown folder role " + *text));
  return role;
}

// The column holds whole Unix seconds. A count that utc_from_unix_seconds can't turn into a time
// is reported with the raw number.
std::expected<quillpost_contracts::DateTime, StoreError> read_time(const Statement& row,
                                                                   std::string_view column) {
  auto seconds = QP_TRY(row.get<std::int64_t>(column));
  auto time = utc_from_unix_seconds(seconds);
  if (!time) return std::unexpected(out_of_range(column, seconds));
  return *time;
}

// read_json_column reports NULL as an empty optional; here that becomes an error, because the job
// fields read this way have no empty state.
template <class T>
std::expected<T, StoreError> read_required_json(const Statement& row, std::string_view column) {
  auto value = QP_TRY(read_json_column<T>(row, column));
  if (!value) return std::unexpected(unreadable(column, "NULL"));
  return std::move(*value);
}

}  // namespace

// Row ids start at 1, so 0 and negative numbers are refused before LocalId::from_row sees them.
std::expected<LocalId, StoreError> read_id_column(const Statement& row, std::string_view column) {
  auto value = QP_TRY(row.get<std::int64_t>(column));
  if (value < 1) return std::unexpected(out_of_range(column, value));
  return LocalId::from_row(value);
}

// NULL stays distinct from a stored 0: the first gives an empty optional, the second an optional
// holding 0.
std::expected<std::optional<std::uint16_t>, StoreError> read_sync_window_days_column(const Statement& row) {
  constexpr std::string_view column = "sync_window_days";
  const int index = QP_TRY(row.column_index(column));
  const ColumnType type = row.column_type(index);
  if (type == ColumnType::Null) return std::optional<std::uint16_t>{};
  // The storage class is checked before the value is fetched, so text or a blob is reported by its
  // class.
  if (type != ColumnType::Integer) return std::unexpected(wrong_column_type(index, column, type));
  const std::int64_t value = QP_TRY(row.column_int64(index));
  // 65535 is the largest value that fits; without this check 65536 would be narrowed to 0. The
  // message identifies the column by its index, not its name.
  if (value < 0 || value > 65535) return std::unexpected(out_of_range(std::to_string(index), value));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

// Gives the raw bytes without checking their length; hash_from_column_bytes does that when a
// Fingerprint is needed.
std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> read_photo_blob_hash_column(
    const Statement& row) {
  constexpr std::string_view column = "photo_blob_hash";
  const int index = QP_TRY(row.column_index(column));
  const ColumnType type = row.column_type(index);
  if (type == ColumnType::Null) return std::optional<std::vector<std::uint8_t>>{};
  if (type != ColumnType::Blob) return std::unexpected(wrong_column_type(index, column, type));
  return row.column_blob(index);
}

std::expected<quillpost_contracts::identity::Fingerprint, StoreError> hash_from_column_bytes(
    std::vector<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> taken = std::move(bytes);
  quillpost_contracts::identity::Fingerprint hash{};
  // The length has to match before the copy, since std::copy would write past the fixed array for
  // a longer blob and leave trailing zeros for a shorter one. An empty blob is refused too.
  if (taken.size() != hash.bytes.size()) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::InvalidQuery, 0, 0,
                                 "a stored hash has " + std::to_string(taken.size()) + " bytes, not 32"}));
  }
  std::copy(taken.begin(), taken.end(), hash.bytes.begin());
  return hash;
}

// Only NULL means no id. A stored 0 is an error, not another way of writing "none".
std::expected<std::optional<LocalId>, StoreError> read_optional_id_column(const Statement& row,
                                                                          std::string_view column) {
  auto value = QP_TRY(row.get<std::optional<std::int64_t>>(column));
  if (!value) return std::optional<LocalId>{};
  if (*value < 1) return std::unexpected(out_of_range(column, *value));
  return std::optional<LocalId>{LocalId::from_row(*value)};
}

std::expected<std::uint32_t, StoreError> read_u32_column(const Statement& row, std::string_view column) {
  auto value = QP_TRY(row.get<std::int64_t>(column));
  // 4294967295 is accepted; 4294967296 would wrap to 0 in the cast below.
  if (value < 0 || value > 4294967295) return std::unexpected(out_of_range(column, value));
  return static_cast<std::uint32_t>(value);
}

std::expected<model::Folder, StoreError> folder_from_row(const Statement& row) {
  model::Folder f;
  f.id = QP_TRY(read_id_column(row, "id"));
  f.account_id = QP_TRY(read_id_column(row, "account_id"));
  f.role = QP_TRY(read_role(row, "role"));
  f.parent_id = QP_TRY(read_optional_id_column(row, "parent_id"));
  f.name = QP_TRY(row.get<std::string>("name"));
  f.full_path = QP_TRY(row.get<std::string>("full_path"));
  f.shared_role = QP_TRY(read_role(row, "shared_role"));
  f.owner = QP_TRY(row.get<std::optional<std::string>>("owner"));
  f.is_shared = QP_TRY(row.get<bool>("is_shared"));
  f.can_write = QP_TRY(row.get<bool>("can_write"));
  f.can_mark_seen = QP_TRY(row.get<bool>("can_mark_seen"));
  f.can_mark_keywords = QP_TRY(row.get<bool>("can_mark_keywords"));
  f.can_add_items = QP_TRY(row.get<bool>("can_add_items"));
  f.can_submit = QP_TRY(row.get<bool>("can_submit"));
  f.can_remove_items = QP_TRY(row.get<bool>("can_remove_items"));
  f.can_create_child = QP_TRY(row.get<bool>("can_create_child"));
  f.can_rename = QP_TRY(row.get<bool>("can_rename"));
  f.can_delete = QP_TRY(row.get<bool>("can_delete"));
  const auto remote_id = QP_TRY(row.get<std::optional<std::string>>("remote_id"));
  // The remote reference repeats the owning account, so account_id must already have been read.
  f.remote.account_id = f.account_id;
  // A NULL remote_id is no error for a folder; stored_remote_id decides what the model holds for
  // it.
  f.remote.remote_id = model::stored_remote_id(remote_id);
  f.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  f.sync_token = QP_TRY(row.get<std::optional<std::string>>("sync_token"));
  f.counts.total = QP_TRY(read_u32_column(row, "total_count"));
  f.counts.unread = QP_TRY(read_u32_column(row, "unread_count"));
  f.is_subscribed = QP_TRY(row.get<bool>("is_subscribed"));
  f.is_virtual = QP_TRY(row.get<bool>("is_virtual"));
  return f;
}

std::expected<model::Calendar, StoreError> calendar_from_row(const Statement& row) {
  model::Calendar c;
  c.account_id = QP_TRY(read_id_column(row, "account_id"));
  c.id = QP_TRY(read_id_column(row, "id"));
  c.name = QP_TRY(row.get<std::string>("name"));
  c.colour = QP_TRY(row.get<std::string>("colour"));
  // Copied from the field read above, so the two account ids agree.
  c.remote.account_id = c.account_id;
  c.remote.remote_id = QP_TRY(row.get<std::string>("remote_id"));
  c.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  c.sync_token = QP_TRY(row.get<std::optional<std::string>>("sync_token"));
  c.is_default = QP_TRY(row.get<bool>("is_default"));
  c.can_write = QP_TRY(row.get<bool>("can_write"));
  c.is_shared = QP_TRY(row.get<bool>("is_shared"));
  c.owner = QP_TRY(row.get<std::optional<std::string>>("owner"));
  return c;
}

std::expected<model::Job, StoreError> job_from_row(const Statement& row) {
  model::Job j;
  j.id = QP_TRY(read_id_column(row, "id"));
  // The kind is parsed as JSON like the three columns after it, whereas the state further down is
  // a bare word such as queued.
  j.kind = QP_TRY(read_required_json<model::JobKind>(row, "kind"));
  j.source = QP_TRY(read_required_json<model::Scope>(row, "source_json"));
  j.target = QP_TRY(read_required_json<model::Scope>(row, "target_json"));
  j.options = QP_TRY(read_required_json<model::JsonValue>(row, "options_json"));
  std::string state;
  state = QP_TRY(row.get<std::string>("state"));
  auto parsed_state = model::job_state_from_store_text(state);
  // An unknown word stops the mapping, so a job never gets a default state in its place.
  if (!parsed_state) return std::unexpected(unreadable("state", "unknown job state " + state));
  j.state = *parsed_state;
  j.created_at = QP_TRY(read_time(row, "created_at"));
  j.updated_at = QP_TRY(read_time(row, "updated_at"));
  j.progress.total = QP_TRY(read_u32_column(row, "total"));
  j.progress.done = QP_TRY(read_u32_column(row, "done"));
  j.progress.failed = QP_TRY(read_u32_column(row, "failed"));
  j.progress.skipped = QP_TRY(read_u32_column(row, "skipped"));
  j.error = QP_TRY(row.get<std::optional<std::string>>("error"));
  return j;
}

}  // namespace quillpost_store
