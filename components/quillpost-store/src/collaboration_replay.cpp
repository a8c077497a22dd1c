/*
 * Settles the collaboration change that is active in a replay context, either as completed with
 * the server's receipt or as failed on a revision conflict. Completion checks the receipt against
 * the account's kind first, then in one write transaction updates or deletes the item's row,
 * lowers blob reference counts and marks the operation done. Both paths need context.active and
 * clear it only on success, so a repeated call after success gets a conflict error.
 */
#include "quillpost_store/parts/collaboration_replay.hpp"
#include "quillpost_platform/result.hpp"

#include <span>
#include <string>
#include <string_view>

#include "fingerprint_param_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "replay_attempt_internal.hpp"

namespace quillpost_store {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

inline constexpr char kRevisionConflictText[] = "Collaboration revision conflict; local content retained";

// Returns a pointer into context.active, since std::expected cannot hold a reference. The pointer
// dangles once context.active is reset, so callers must finish with it first. An empty context is
// a conflict, while an active change of another sort is invalid.
std::expected<const CollaborationOperation*, StoreError> active_collaboration(
    const send_replay::ReplayContext& context) {
  if (!context.active) return std::unexpected(StoreError::conflict("No active collaboration change"));
  if (!context.active->collaboration)
    return std::unexpected(StoreError::invalid("Not a collaboration change"));
  return &*context.active->collaboration;
}

using quillpost_store::fingerprint_params::blob_param;

/// A receipt fits the change: a deletion has none, an upsert one of the account with a revision
/// and a server id; DAV items live inside their collection; an item the server knew keeps its id.
bool receipt_fits(const CollaborationOperation& operation, const std::optional<RemoteRef>& receipt,
                  std::int64_t account, std::string_view account_kind) {
  if (operation.delete_item) return !receipt.has_value();
  if (!receipt) return false;
  if (receipt->account_id.value() != account || !receipt->remote_rev || receipt->remote_id.empty())
    return false;
  // Applies to tasks and contacts; an operation with only events set skips the collection check.
  if ((operation.tasks || !operation.events) &&
      quillpost_contracts::provider::behaviour_of_store_text(account_kind).items_named_in_collections) {
    const std::string& collection = operation.collection.remote_id;
    // The trailing slash makes the prefix test stop at a path boundary. Without it, "/cal/work"
    // would also match "/cal/workshop/a.ics".
    if (collection.empty() || collection.back() != '/') return false;
    // The id must be strictly longer than the collection: with "/cal/work/", the id
    // "/cal/work/a.ics" passes, but "/cal/work/" itself names no item and fails.
    if (receipt->remote_id.size() <= collection.size() || !receipt->remote_id.starts_with(collection))
      return false;
  }
  if (operation.existing && receipt->remote_id != operation.existing->remote_id) return false;
  return true;
}

// Tests events, then tasks, and falls back to contacts. The SQL choices below use the same order,
// so the announced scope matches the table written.
ChangeScope scope_of(const CollaborationOperation& operation) {
  if (operation.events) return ChangeScope::Events;
  return operation.tasks ? ChangeScope::Tasks : ChangeScope::Contacts;
}

}  // namespace

std::expected<void, StoreError> complete_collaboration_change(send_replay::ReplayContext& context,
                                                              const std::optional<RemoteRef>& receipt) {
  auto claimed = QP_TRY(active_collaboration(context));
  const CollaborationOperation& operation = *claimed;
  const std::int64_t account = context.account_id;
  const std::int64_t op_id = context.active->id;
  const std::uint32_t attempt = context.active->attempt;
  {
    // The inner block ends the reader's lifetime before the write transaction starts.
    auto reader = QP_TRY(reader_connection(context.store));
    auto kind = QP_TRY(account_kind(reader.db(), account));
    if (!receipt_fits(operation, receipt, account, kind)) {
      return std::unexpected(StoreError::invalid("Invalid collaboration receipt"));
    }
  }
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // Runs before any statement that writes, so a target that fails to load ends the change
        // with rows and counts untouched.
        QP_CHECK(send_replay::load_collaboration_replay_target(db, account, operation));
        const std::int64_t item = operation.item.value();
        // Table and column names come from the record's kind only.
        if (!operation.delete_item) {
          // The three statements number their parameters alike, so one execute call serves them
          // all. The hash condition limits the update to a row that still holds the operation's
          // blob.
          std::string_view sql =
              operation.events
                  ? "UPDATE events SET remote_id=?1,remote_rev=?2 WHERE id=?3 AND ical_blob_hash=?4"
              : operation.tasks
                  ? "UPDATE tasks SET remote_id=?1,remote_rev=?2 WHERE id=?3 AND vtodo_blob_hash=?4"
                  : "UPDATE contacts SET remote_id=?1,remote_rev=?2 WHERE id=?3 AND vcard_blob_hash=?4";
          QP_CHECK(raw_sql(db).execute(sql, receipt->remote_id, receipt->remote_rev, item,
                                       blob_param(operation.blob)));
          if (operation.tasks) {
            // A task also keeps its remote reference inside data_json, so the stored text is read
            // back and rewritten; updating the columns alone would leave the two disagreeing.
            auto text = QP_TRY(task_data_json(db, item));
            auto task = QP_TRY(read_stored_json<quillpost_contracts::model::Task>(text));
            task.remote = *receipt;
            std::string written;
            // Serialising can throw, and the catch turns that into a StoreError like the other
            // failures here.
            try {
              written = quillpost_contracts::json::to_json_text(task);
            } catch (const std::exception& e) {
              return std::unexpected(StoreError::json(e.what()));
            }
            QP_CHECK(raw_sql(db).execute("UPDATE tasks SET data_json=?1 WHERE id=?2", written, item));
          }
        } else {
          std::string_view sql = operation.events  ? "DELETE FROM events WHERE id=?1"
                                 : operation.tasks ? "DELETE FROM tasks WHERE id=?1"
                                                   : "DELETE FROM contacts WHERE id=?1";
          QP_CHECK(raw_sql(db).execute(sql, item));
          // A deleted task gives its reference back through the table's trigger.
          if (!operation.tasks) {
            // Gives back the deleted row's reference, separate from the decrement below that runs
            // for upserts too. For a deleted event whose blob has a count of 2, this leaves 1 and
            // the next leaves 0. The refcount>0 condition keeps the count from going negative.
            QP_CHECK(raw_sql(db).execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                         blob_param(operation.blob)));
          }
        }
        QP_CHECK(raw_sql(db).execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                     blob_param(operation.blob)));
        // Matches only while the operation is in flight under the attempt number taken at the
        // start. If it was settled or retried meanwhile, no row changes and the result is a
        // conflict, before any change is queued.
        auto changed = QP_TRY(raw_sql(db).execute(
            "UPDATE local_ops SET state='done',last_error=NULL WHERE id=?1 AND state='inflight' AND "
            "attempts=?2",
            op_id, static_cast<std::int64_t>(attempt)));
        if (changed != 1) return std::unexpected(StoreError::conflict("Collaboration attempt changed"));
        changes.push_back({scope_of(operation),
                           operation.delete_item ? ChangeKind::Removed : ChangeKind::Changed,
                           LocalId::from_row(account),
                           std::nullopt,
                           {operation.item}});
        return {};
      });
  // On failure the change stays active, so the caller can still settle it. The reset must come
  // after the transaction because operation refers into context.active.
  if (done) context.active.reset();
  return done;
}

// Settles the active attempt with the conflict text and makes no item or blob update of its own.
// If settling fails, it returns before the reset and the change remains active.
std::expected<void, StoreError> fail_collaboration_change(send_replay::ReplayContext& context) {
  QP_CHECK(active_collaboration(context));
  auto writer = QP_TRY(writer_connection(context.store));
  QP_CHECK(send_replay::settle_attempt(writer.db(), context.account_id, *context.active, true,
                                       std::string_view(kRevisionConflictText),
                                       StoreError::conflict("Collaboration attempt changed")));
  context.active.reset();
  return {};
}

}  // namespace quillpost_store
