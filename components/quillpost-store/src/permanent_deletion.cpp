/*
 * Hides messages and queues their deletion, then settles that deletion once its outcome is known.
 * The two halves meet in messages.pending_purge: queue_permanent_deletion writes the operation's
 * id there, and complete_permanent_deletion finds the rows by that id, then either purges them or
 * makes them visible again. A discarded draft takes its own path on completion and is found by its
 * message id instead. Each half does its database work in one write transaction, where folder
 * totals and change notices are handled along with the rows.
 */
#include "quillpost_store/parts/permanent_deletion.hpp"
#include "quillpost_platform/result.hpp"

#include <map>
#include <set>
#include <string>

#include "folder_totals_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/trash_operations.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "replay_attempt_internal.hpp"
#include "row_lookups_internal.hpp"
#include "thread_rows_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

// Every id is checked before anything is written, so one refused message means none is queued.
// Accepted messages are grouped by account, with one Delete operation for each. Messages 5 and 9
// of account 1 and 12 of account 2 give two operations and the result 1, 2, in ascending order
// because the map is sorted.
std::expected<std::vector<std::int64_t>, StoreError> queue_permanent_deletion(
    const Store& store, const std::vector<std::int64_t>& ids) {
  if (ids.empty() || ids.size() > 256)
    return std::unexpected(StoreError::invalid("Select between 1 and 256 messages"));
  return run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<std::vector<std::int64_t>, StoreError> {
        std::map<std::int64_t, std::vector<RemoteRef>> by_account;
        for (std::int64_t id : ids) {
          // in_trash is true if any folder of the message is a real trash folder, whether through
          // messages.folder_id or through a message_folders row. Virtual folders don't count.
          auto row = lookup_row<std::int64_t, std::string, std::optional<std::string>, bool>(
              db,
              "SELECT m.account_id,a.kind,m.remote_id,"
              "EXISTS(SELECT 1 FROM folders f WHERE f.account_id=m.account_id AND f.role='trash' AND "
              "f.is_virtual=0 AND "
              "(f.id=m.folder_id OR f.id IN (SELECT folder_id FROM message_folders WHERE message_id=m.id))) "
              "FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1",
              id);
          if (!row) {
            // A missing message is reported as not found, while a database failure keeps its own
            // error.
            if (is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
            return std::unexpected(row.error());
          }
          const auto& [account, kind, remote_id, in_trash] = *row;
          auto sidecar = QP_TRY(load_message_sidecar(db, id));
          // A message already waiting for its deletion is refused by the transfer guard below, with the text
          // the deletion screens show for it; the draft check leaves that case to it.
          auto discarded = QP_TRY(is_draft_discarded(db, id));
          if (discarded || sidecar.submission) {
            return std::unexpected(
                StoreError::conflict("Draft is queued for sending or discard and cannot be edited"));
          }
          QP_CHECK(ensure_message_not_in_transfer(db, id));
          if (sidecar.draft)
            return std::unexpected(StoreError::unsupported("Delete managed drafts from the composer"));
          const auto& behaviour = quillpost_contracts::provider::behaviour_of_store_text(kind);
          if (!behaviour.deletes_messages_on_server) {
            return std::unexpected(StoreError::unsupported("Remote deletion provider"));
          }
          // For such an account a message outside the trash is refused here, not moved there
          // first.
          if (behaviour.deletes_permanently_only_in_trash && !in_trash)
            return std::unexpected(StoreError::forbidden());
          if (account < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
          // An empty server id names no message: a deletion of it would go to the server naming nothing.
          if (!remote_id || remote_id->empty()) {
            return std::unexpected(StoreError::invalid("Message has not reached the server"));
          }
          by_account[account].push_back(RemoteRef{LocalId::from_row(account), *remote_id, std::nullopt});
        }
        std::vector<std::int64_t> accounts;
        for (const auto& [account, refs] : by_account) {
          // Every stored copy of these server messages is hidden, not only the selected rows.
          std::vector<std::string> remote_ids;
          for (const auto& ref : refs) remote_ids.push_back(ref.remote_id);
          // The ids travel as one JSON array in one bound parameter, which json_each unpacks, so
          // the SQL text is the same for any number of messages.
          const std::string remote_list = quillpost_contracts::json::to_json_text(remote_ids);
          std::set<std::int64_t> hidden;
          {
            // Collects the rows about to go from visible to hidden; those already marked are left
            // out of the totals change. The enclosing block ends the statement before the same
            // table is updated.
            auto stmt = QP_TRY(raw_sql(db).prepare(
                "SELECT id FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND remote_id IN "
                "(SELECT value "
                "FROM json_each(?2))"));
            QP_CHECK(stmt.bind_all(account, remote_list));
            for (;;) {
              auto next = QP_TRY(stmt.step());
              if (!next) break;
              auto id = QP_TRY(stmt.get<std::int64_t>(0));
              hidden.insert(id);
            }
          }
          // begin and settle must enclose the update of pending_purge, since the totals follow
          // from which rows are visible before and after it.
          FolderTotalsTracker totals;
          QP_CHECK(totals.begin(db, account, hidden));
          // The operation comes before the update because its new id is the mark the rows receive.
          auto op = QP_TRY(insert_local_op_json(db, account, quillpost_contracts::model::LocalOpKind::Delete,
                                                quillpost_contracts::json::to_json_text(refs)));
          // If server id "a1" is stored as rows 5 and 8 and only 5 was selected, operation 41
          // marks both with 41.
          QP_CHECK(
              raw_sql(db).execute("UPDATE messages SET pending_purge=?3 WHERE account_id=?1 AND remote_id IN "
                                  "(SELECT value FROM json_each(?2))",
                                  account, remote_list, op));
          QP_CHECK(totals.settle(db));
          changes.push_back(StoreChange{
              ChangeScope::Folders, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
          changes.push_back(StoreChange{
              ChangeScope::Messages, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
          accounts.push_back(account);
        }
        return accounts;
      });
}

// Needs an active deletion in the context. With rejected set, the messages or the draft come back;
// otherwise they are removed for good.
std::expected<void, StoreError> complete_permanent_deletion(send_replay::ReplayContext& context,
                                                            bool rejected) {
  if (!context.active || !context.active->deletes())
    return std::unexpected(StoreError::conflict("No deletion active"));
  // This refers into context.active, so the context must not be reset until the transaction has
  // finished.
  const send_replay::ActiveReplayOperation& active = *context.active;
  const std::int64_t account = context.account_id;
  const std::int64_t op_id = active.id;
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        std::optional<std::string_view> text;
        if (rejected) text = std::string_view(kDeletionRejectedText);
        // Settling the attempt comes first, so an attempt that cannot be settled ends the work
        // before any message row is touched.
        QP_CHECK(send_replay::settle_attempt(db, account, active, rejected, text,
                                             StoreError::conflict("Deletion attempt changed")));
        std::optional<StoreChange> draft_notice;
        if (active.discarded_draft) {
          const std::int64_t draft_id = *active.discarded_draft;
          auto draft = QP_TRY(load_managed_draft(db, draft_id));
          if (draft.message.account_id.value() != account) {
            return std::unexpected(StoreError::conflict("Discarded draft changed owner"));
          }
          // Kept for the notice, because the draft's row may be deleted below.
          const LocalId folder = draft.message.folder_id;
          if (!rejected) {
            auto sidecar = QP_TRY(load_message_sidecar(db, draft_id));
            if (!sidecar.index)
              return std::unexpected(StoreError::conflict("Draft search terms are missing"));
            // The blob hash and thread id must be read while the row exists; both are needed after
            // the delete.
            auto row = QP_TRY(lookup_row<std::optional<Bytes>, std::optional<std::int64_t>>(
                db, "SELECT blob_hash,thread_id FROM messages WHERE id=?1", draft_id));
            const auto& [hash, thread] = row;
            QP_CHECK(remove_from_search_index(db, draft_id, *sidecar.index));
            QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", draft_id));
            // The thread can only turn out unused once the draft's own row is gone.
            if (thread) {
              QP_CHECK(delete_thread_if_unused(db, *thread));
            }
            if (hash) {
              QP_CHECK(blobs::release_blob_reference(db, *hash));
            }
          } else {
            // Only the discarded mark is taken out of the sidecar; its other fields stay, and the
            // draft is an ordinary one again.
            QP_CHECK(raw_sql(db).execute(
                "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.discarded') WHERE id=?1",
                draft_id));
          }
          draft_notice = StoreChange{ChangeScope::Messages,
                                     rejected ? ChangeKind::Changed : ChangeKind::Removed,
                                     LocalId::from_row(account),
                                     folder,
                                     {LocalId::from_row(draft_id)}};
          QP_CHECK(recount_folder_totals(db, account));
        } else {
          // The marked rows are listed before the purge or the reset, since afterwards no row
          // carries this operation's id.
          auto marked = QP_TRY(raw_sql(db).query_column<std::int64_t>(
              "SELECT id FROM messages WHERE pending_purge=?1", op_id));
          FolderTotalsTracker totals;
          QP_CHECK(totals.begin(db, account, std::set<std::int64_t>(marked.begin(), marked.end())));
          if (!rejected) {
            QP_CHECK(trash::finish_purge(db, op_id));
          } else {
            QP_CHECK(
                raw_sql(db).execute("UPDATE messages SET pending_purge=NULL WHERE pending_purge=?1", op_id));
          }
          QP_CHECK(totals.settle(db));
        }
        auto kind = QP_TRY(account_kind(db, account));
        // A rejection clears the sync tokens for every kind of account; a success clears them only
        // where the provider doesn't keep them after a deletion. Virtual folders are included,
        // unlike when an operation is parked.
        if (rejected ||
            !quillpost_contracts::provider::behaviour_of_store_text(kind).keeps_sync_tokens_after_deletion) {
          QP_CHECK(raw_sql(db).execute("UPDATE folders SET sync_token=NULL WHERE account_id=?1", account));
        }
        changes.push_back(
            {ChangeScope::Folders, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
        changes.push_back(
            {ChangeScope::Messages, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
        if (draft_notice) changes.push_back(std::move(*draft_notice));
        return {};
      });
  // On failure the operation stays active, so the context still describes the unsettled attempt.
  if (done) context.active.reset();
  return done;
}

}  // namespace quillpost_store
