/*
 * Deals with edits and removals of collection items whose local operations ended as failed. One
 * query lists them by remote id, close marks them done and releases the blobs they refer to, and
 * send_again_as_new closes them and queues the item's content as a new item. None of these
 * functions opens a transaction, so after an error the caller has to roll back the steps already
 * taken.
 */
#include "refused_changes_internal.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::refused_changes {

// Gives one entry per remote id, built from one row per failed operation. If item 7 has a failed
// edit and a failed removal, items becomes 7, 7 and edit is true, so an id can occur more than
// once. Items without a remote id are left out.
std::expected<std::map<std::string, Refused>, StoreError> in_collection(Database& db, const ItemKind& kind,
                                                                        std::int64_t collection_id,
                                                                        std::int64_t account) {
  // Table and column names come from the constants of the item kinds only.
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT i.remote_id,i.id,json_extract(o.kind,'$')=?3 FROM " + std::string(kind.table) +
      " i JOIN local_ops o ON CAST(json_extract(o.payload_json,'$.item') AS INTEGER)=i.id WHERE i." +
      std::string(kind.collection_column) +
      "=?1 AND i.remote_id IS NOT NULL AND o.account_id=?2 AND o.state='failed' AND json_extract(o.kind,'$') "
      "IN (?3,?4)"));
  QP_CHECK(stmt.bind_all(collection_id, account, kind.upsert, kind.remove));
  std::map<std::string, Refused> out;
  while (QP_TRY(stmt.step())) {
    Refused& refused = out[QP_TRY(stmt.get<std::string>(0))];
    refused.items.push_back(QP_TRY(stmt.get<std::int64_t>(1)));
    if (QP_TRY(stmt.get<bool>(2))) refused.edit = true;
  }
  return out;
}

std::expected<void, StoreError> close(Database& db, const ItemKind& kind, std::int64_t account,
                                      std::int64_t item) {
  // The rows are collected first and the statement ends with its block, so no read is still
  // stepping through local_ops while the loop below updates it.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto stmt = QP_TRY(raw_sql(db).prepare(
        "SELECT id,payload_json FROM local_ops WHERE account_id=?1 AND state='failed' AND "
        "json_extract(kind,'$') IN (?2,?3) AND CAST(json_extract(payload_json,'$.item') AS INTEGER)=?4"));
    QP_CHECK(stmt.bind_all(account, kind.upsert, kind.remove, item));
    while (QP_TRY(stmt.step()))
      rows.emplace_back(QP_TRY(stmt.get<std::int64_t>(0)), QP_TRY(stmt.get<std::string>(1)));
  }
  for (const auto& [id, payload] : rows) {
    QP_CHECK(raw_sql(db).execute("UPDATE local_ops SET state='done' WHERE id=?1 AND state='failed'", id));
    // A record damaged past reading still closes (it must not hold its item for good); the reference it held
    // cannot be named and stays, which only keeps its content stored.
    auto operation = read_stored_json<CollaborationOperation>(payload);
    if (!operation) continue;
    QP_CHECK(
        blobs::release_blob_reference(db, Bytes(operation->blob.bytes.begin(), operation->blob.bytes.end())));
  }
  return {};
}

std::expected<void, StoreError> send_again_as_new(Database& db, const ItemKind& kind, std::int64_t account,
                                                  std::int64_t item) {
  // The newest failed edit serves as the template, so it must be read before close, which turns
  // the failed rows into done ones.
  auto payload = QP_TRY(raw_sql(db).query_optional<std::string>(
      "SELECT payload_json FROM local_ops WHERE account_id=?1 AND state='failed' AND "
      "json_extract(kind,'$')=?2 "
      "AND CAST(json_extract(payload_json,'$.item') AS INTEGER)=?3 ORDER BY id DESC LIMIT 1",
      account, kind.upsert, item));
  // Only removals, or nothing at all, had failed: there is no edit to send again, so closing is
  // enough.
  if (!payload) return close(db, kind, account, item);
  // A record damaged past reading cannot say where the item belongs: the item keeps the edit as it is.
  auto read = read_stored_json<CollaborationOperation>(*payload);
  if (!read) return {};
  CollaborationOperation operation = std::move(*read);
  QP_CHECK(close(db, kind, account, item));
  // Table and column names come from the constants of the item kinds only.
  auto blob = QP_TRY(raw_sql(db).query_value<std::vector<std::uint8_t>>(
      "SELECT " + std::string(kind.blob_column) + " FROM " + std::string(kind.table) + " WHERE id=?1", item));
  // The copy below writes into the operation's existing bytes, so both lengths must be equal; a
  // longer blob would run past the end.
  if (blob.size() != operation.blob.bytes.size())
    return std::unexpected(StoreError::invalid("Invalid stored item revision"));
  // The content comes from the item's own row, not from the failed operation, so the new operation
  // names what the item holds now.
  std::copy(blob.begin(), blob.end(), operation.blob.bytes.begin());
  operation.existing.reset();
  operation.delete_item = false;
  // Without its remote id the item no longer matches in_collection and is not tied to the old
  // remote copy.
  QP_CHECK(raw_sql(db).execute(
      "UPDATE " + std::string(kind.table) + " SET remote_id=NULL,remote_rev=NULL WHERE id=?1", item));
  // Kinds are stored as JSON strings, so the bare name gets its quotes before the lookup. The kind
  // derived from the operation must be the same, or an operation of another item kind would be
  // queued.
  const auto upsert =
      quillpost_contracts::model::local_op_kind_from_store_text("\"" + std::string(kind.upsert) + "\"");
  if (!upsert || collaboration_op_kind(operation) != *upsert)
    return std::unexpected(StoreError::invalid("Collaboration kind mismatch"));
  QP_CHECK(insert_collaboration_op(db, account, operation));
  return {};
}

}  // namespace quillpost_store::refused_changes
