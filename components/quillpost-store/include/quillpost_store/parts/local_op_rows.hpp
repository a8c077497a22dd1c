#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/store_error.hpp"

// Inserting rows of the local operation journal. Every inserter runs on the caller's writer
// connection inside its open write transaction, so the journal row and the local change it
// stands for commit or roll back together; none begins, commits or announces anything.
namespace quillpost_store {

/// Inserts one pending row: refuses an account being removed, takes an id from the operation
/// sequence, stores the kind as its quoted JSON name and the payload text unchanged, and
/// returns the new id. Errors: `Conflict` "This account is being removed", the allocator's
/// `Invalid`/`Json`, `Sql`.
std::expected<std::int64_t, StoreError> insert_local_op_json(Database& db, std::int64_t account_id,
                                                             quillpost_contracts::model::LocalOpKind kind,
                                                             std::string_view payload_json);

/// Inserts a draft upload; `kind` must be CreateDraft or UpdateDraft. Errors: as
/// `insert_local_op_json`, `Invalid` "Invalid queued draft snapshot" for another kind.
std::expected<std::int64_t, StoreError> insert_draft_upload_op(Database& db, std::int64_t account_id,
                                                               quillpost_contracts::model::LocalOpKind kind,
                                                               const DraftPayload& payload);

/// Inserts the Delete row of a draft discard with `version`. Errors: as `insert_local_op_json`.
std::expected<std::int64_t, StoreError> insert_draft_discard_op(Database& db, std::int64_t account_id,
                                                                std::int64_t draft_id, std::uint8_t version);

/// The kind of a change of an event, contact or task: from its `events`, `tasks` and `delete`.
quillpost_contracts::model::LocalOpKind collaboration_op_kind(const CollaborationOperation& operation);

/// Inserts the change of an event, contact or task: the kind follows the record's `events`, `tasks` and
/// `delete`, the version its `send_scheduling_messages` (2 when the attendees are to be told, else 1),
/// and the record takes one reference of its `blob`. Errors: as `insert_local_op_json`.
std::expected<std::int64_t, StoreError> insert_collaboration_op(Database& db, std::int64_t account_id,
                                                                CollaborationOperation operation);

/// A server reference held by a purge operation.
struct PurgeRemoteRef {
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_rev;
  friend bool operator==(const PurgeRemoteRef&, const PurgeRemoteRef&) = default;
};

/// Which table `list_folder_remote_refs` reads; the table name never comes from outside.
enum class PurgeTable : std::uint8_t { Folders, Messages };

/// The server references of the account's rows that the purge operation `operation_id` still
/// has to remove, in the order SQLite returns them. Errors: `Sql`.
std::expected<std::vector<PurgeRemoteRef>, StoreError> list_folder_remote_refs(Database& db, PurgeTable table,
                                                                               std::int64_t account_id,
                                                                               std::int64_t operation_id);

}  // namespace quillpost_store
