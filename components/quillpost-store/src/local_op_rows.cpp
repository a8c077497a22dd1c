/*
 * Queues changes as rows of `local_ops`, each with a kind and a JSON payload. The typed functions
 * choose the kind, serialise their payload and pass both to `insert_local_op_json`, which does the
 * insert. All of them work on the caller's connection and open no transaction, so the caller's
 * transaction joins the queued row to the change it stands for. `list_folder_remote_refs` reads
 * back the remote names of the rows that one purge operation has marked.
 */
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_platform/result.hpp"

#include <span>

#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::model::LocalOpKind;

std::expected<std::int64_t, StoreError> insert_local_op_json(Database& db, std::int64_t account_id,
                                                             LocalOpKind kind,
                                                             std::string_view payload_json) {
  // Checked before an id is taken, so a refused operation does not advance the counter.
  QP_CHECK(ensure_account_not_removing(db, account_id));
  auto id = QP_TRY(next_local_row_id(db, LocalIdKind::LocalOperation));
  QP_CHECK(raw_sql(db).execute(
      "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES(?1,?2,?3,?4,unixepoch())", id,
      account_id, quillpost_contracts::model::to_store_text(kind), payload_json));
  return id;
}

std::expected<std::int64_t, StoreError> insert_draft_upload_op(Database& db, std::int64_t account_id,
                                                               LocalOpKind kind,
                                                               const DraftPayload& payload) {
  // Other kinds are refused before anything is written, because a draft payload stored under them
  // would not match its kind.
  if (kind != LocalOpKind::CreateDraft && kind != LocalOpKind::UpdateDraft) {
    return std::unexpected(StoreError::invalid("Invalid queued draft snapshot"));
  }
  return insert_local_op_json(db, account_id, kind, write_stored_json(payload));
}

std::expected<std::int64_t, StoreError> insert_draft_discard_op(Database& db, std::int64_t account_id,
                                                                std::int64_t draft_id, std::uint8_t version) {
  DraftDiscardPayload payload{version, quillpost_contracts::identity::LocalId::from_row(draft_id)};
  return insert_local_op_json(db, account_id, LocalOpKind::Delete, write_stored_json(payload));
}

// The order of the tests decides: `events` wins over `tasks`, and an operation with neither is
// taken as a contact. With `tasks` and `delete_item` set and no `events`, the result is
// `DeleteTask`.
LocalOpKind collaboration_op_kind(const CollaborationOperation& operation) {
  if (operation.events) return operation.delete_item ? LocalOpKind::DeleteEvent : LocalOpKind::UpsertEvent;
  if (operation.tasks) return operation.delete_item ? LocalOpKind::DeleteTask : LocalOpKind::UpsertTask;
  return operation.delete_item ? LocalOpKind::DeleteContact : LocalOpKind::UpsertContact;
}

std::expected<std::int64_t, StoreError> insert_collaboration_op(Database& db, std::int64_t account_id,
                                                                CollaborationOperation operation) {
  // Replaces whatever version the caller set, and has to precede the serialisation below for the
  // payload to carry it: 2 when scheduling messages are to be sent, otherwise 1. The operation was
  // passed by value, so the caller's copy keeps its own version.
  operation.version = operation.send_scheduling_messages ? 2 : 1;
  auto id = QP_TRY(insert_local_op_json(db, account_id, collaboration_op_kind(operation),
                                        write_collaboration_operation(operation)));
  // The queued change holds its own reference of the content until it is replayed.
  QP_CHECK(raw_sql(db).execute("UPDATE blobs SET refcount=refcount+1 WHERE hash=?1",
                               BlobParam{std::span<const std::uint8_t>(operation.blob.bytes)}));
  return id;
}

std::expected<std::vector<PurgeRemoteRef>, StoreError> list_folder_remote_refs(Database& db, PurgeTable table,
                                                                               std::int64_t account_id,
                                                                               std::int64_t operation_id) {
  // Both queries select the same two columns in the same order, so one loop can read either table.
  const std::string_view sql =
      table == PurgeTable::Folders
          ? std::string_view(
                "SELECT remote_id,remote_rev FROM folders WHERE account_id=?1 AND pending_purge=?2")
          : std::string_view(
                "SELECT remote_id,remote_rev FROM messages WHERE account_id=?1 AND pending_purge=?2");
  auto stmt = QP_TRY(raw_sql(db).prepare(sql));
  QP_CHECK(stmt.bind_all(account_id, operation_id));
  std::vector<PurgeRemoteRef> refs;
  while (true) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    // Either column may be null and is passed on as an empty optional, so a row without a remote
    // id still appears in the result.
    auto id = QP_TRY(stmt.get<std::optional<std::string>>(0));
    auto rev = QP_TRY(stmt.get<std::optional<std::string>>(1));
    refs.push_back({std::move(id), std::move(rev)});
  }
  return refs;
}

}  // namespace quillpost_store
