/*
 * Hands out managed drafts for editing or saving, discards them, and records the server copy once
 * an upload has finished. A discard has two outcomes: a draft with no server copy and no queued
 * upload is deleted on the spot, while one known to the server is only marked and gets a queued
 * deletion. The remote id written when an upload completes is what a later discard looks at to
 * choose between them. Each change runs in one write transaction, so a refusal partway leaves the
 * rows as they were.
 */
#include "quillpost_store/parts/draft_discard.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include "folder_totals_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "replay_attempt_internal.hpp"

#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/submission_attempts.hpp"
#include "quillpost_store/parts/submissions.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "thread_rows_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;

namespace {

// The load and the checks share one read transaction, so the draft returned is the one that was
// checked.
std::expected<ManagedDraft, StoreError> load_draft_to_change(const Store& store, std::int64_t draft_id,
                                                             bool after_failed_send) {
  return run_read_transaction(store, [&](Database& db) -> std::expected<ManagedDraft, StoreError> {
    auto draft = QP_TRY(load_managed_draft(db, draft_id));
    // The failed send is looked up only when the caller asked for that exception. With a failed
    // send on draft 7, a load for saving returns here, while a load for editing goes on to the
    // editability check.
    if (after_failed_send && QP_TRY(has_failed_send(db, draft_id))) return draft;
    QP_CHECK(ensure_draft_editable(db, draft_id));
    return draft;
  });
}

}  // namespace

std::expected<ManagedDraft, StoreError> load_editable_draft(const Store& store, std::int64_t draft_id) {
  return load_draft_to_change(store, draft_id, false);
}

// Only reads: the failed send stays linked to the draft until store_draft_revision releases it in
// its own write transaction, where the editability check is made again.
std::expected<ManagedDraft, StoreError> load_draft_for_saving(const Store& store, std::int64_t draft_id) {
  return load_draft_to_change(store, draft_id, true);
}

// On success the result holds the account id when a server deletion is queued, and is empty when
// nothing is left to do on a server. The expected revision must equal the stored one, so a discard
// cannot throw away text the caller has not seen.
std::expected<std::optional<std::int64_t>, StoreError> discard_draft(const Store& store,
                                                                     std::int64_t draft_id,
                                                                     std::uint32_t expected_revision) {
  using Result = std::expected<std::optional<std::int64_t>, StoreError>;
  return run_write_transaction(store, [&](Database& db, PendingChanges& changes) -> Result {
    auto exists =
        QP_TRY(raw_sql(db).query_optional<std::int64_t>("SELECT id FROM messages WHERE id=?1", draft_id));
    if (!exists) {
      // A missing row is either a discard already finished or an id that is not known. The stored
      // kind is JSON text, so the double quotes are part of the value compared.
      auto finished = QP_TRY(raw_sql(db).query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM local_ops WHERE kind=?1 AND state='done'\n"
          "                 AND json_extract(payload_json,'$.version')=2\n"
          "                 AND CAST(json_extract(payload_json,'$.draft_id') AS INTEGER)=?2)",
          std::string_view("\"Delete\""), draft_id));
      if (finished) return std::optional<std::int64_t>{};
      return std::unexpected(StoreError::not_found());
    }
    auto draft = QP_TRY(load_managed_draft(db, draft_id));
    // A caller holding revision 3 while the row is at 4 gets a conflict. This comes before the
    // check for an earlier discard, so a repeated call needs the current revision too.
    if (draft.revision != expected_revision || draft.message.id.value() != draft_id) {
      return std::unexpected(
          StoreError::conflict("Draft changed in another editor; reload before discarding"));
    }
    const std::int64_t account = draft.message.account_id.value();
    const std::int64_t folder = draft.message.folder_id.value();
    // The mark is absent until the first discard; coalesce turns the resulting NULL into 0, so the
    // query yields false rather than NULL.
    auto discarded = QP_TRY(raw_sql(db).query_value<bool>(
        "SELECT coalesce(json_extract(sidecar_json,'$.discarded'),0)=1 FROM messages WHERE id=?1", draft_id));
    // A repeat while the row still waits for its server deletion returns the same account and
    // queues no second operation.
    if (discarded) return std::optional<std::int64_t>{account};
    FolderTotalsTracker totals;
    // Must come before the first change to the row; both branches below call settle after their
    // last change to it.
    QP_CHECK(totals.begin(db, account, {draft_id}));
    // A draft whose send failed may be thrown away (nothing else gives it back from the Outbox); a
    // refusal below rolls this back with the rest.
    QP_CHECK(release_failed_send(db, draft_id));
    // Runs after the release above, because the link of a failed send would itself make this check
    // refuse.
    QP_CHECK(ensure_draft_editable(db, draft_id));
    QP_CHECK(ensure_message_not_in_transfer(db, draft_id));
    // A copy exists on the server once an upload finished, or will once a queued upload runs.
    auto on_server = QP_TRY(raw_sql(db).query_value<bool>(
        "SELECT (SELECT remote_id IS NOT NULL AND a.kind IN (SELECT value FROM json_each(?3)) FROM messages "
        "m JOIN "
        "accounts a ON a.id=m.account_id "
        "WHERE m.id=?1) OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=?2 AND state "
        "IN('pending','inflight') AND "
        "kind IN('\"CreateDraft\"','\"UpdateDraft\"') AND CAST(json_extract(payload_json,'$.draft_id') AS "
        "INTEGER)=?1)",
        draft_id, account,
        quillpost_contracts::provider::store_texts_where(
            &quillpost_contracts::provider::AccountKindBehaviour::syncs_with_server)));
    // Drafts of every kind that composes are discarded here, and one with no copy on a server (and no
    // upload queued) goes at once: a managed draft can be removed in no other way, so refusing a kind
    // would keep its drafts for good, and a queued deletion of a draft never uploaded is refused by
    // the replay ("Draft upload must precede discard"), leaving it hidden but stored for good.
    if (!on_server) {
      // Nothing to delete on a server: the draft goes now, with its index entry, bytes and thread.
      auto sidecar = QP_TRY(load_message_sidecar(db, draft_id));
      // The index entry is removed by means of the text it was built from, which the sidecar
      // holds, so this has to happen before the row is deleted.
      if (sidecar.index) {
        QP_CHECK(remove_from_search_index(db, draft_id, *sidecar.index));
      }
      // Read while the row still exists; after the DELETE the hash could no longer be found.
      auto blob = QP_TRY(message_blob_hash_nullable(db, draft_id));
      QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", draft_id));
      if (blob) {
        // Drops the reference the message held, for example from 2 to 1. The refcount>0 condition
        // keeps the count from going negative.
        QP_CHECK(raw_sql(db).execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                     BlobParam{std::span<const std::uint8_t>(*blob)}));
      }
      // Follows the DELETE, since until then this draft itself still counts as a use of the
      // thread.
      QP_CHECK(delete_thread_if_unused(db, draft.message.thread_id.value()));
      // The discard is kept as a finished deletion, so that discarding the same draft again succeeds as it
      // does for a draft whose server copy was deleted.
      const auto op = QP_TRY(insert_draft_discard_op(db, account, draft_id, 2));
      // Marked done at once because there is no server work, and because the lookup for a missing
      // row accepts only this state.
      QP_CHECK(raw_sql(db).execute("UPDATE local_ops SET state='done' WHERE id=?1", op));
      QP_CHECK(totals.settle(db));
      changes.push_back({ChangeScope::Messages,
                         ChangeKind::Removed,
                         LocalId::from_row(account),
                         LocalId::from_row(folder),
                         {LocalId::from_row(draft_id)}});
      return std::optional<std::int64_t>{};
    }
    // The row has to stay until the server copy is dealt with, so it only gets the mark that the
    // check above reads on a repeat. json_set changes that one key and leaves the rest of the
    // sidecar alone.
    QP_CHECK(raw_sql(db).execute(
        "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1),os_index_state='stale' "
        "WHERE id=?1",
        draft_id));
    QP_CHECK(insert_draft_discard_op(db, account, draft_id, 2));
    QP_CHECK(totals.settle(db));
    // Reported as removed although the row is still stored, so both kinds of discard look alike to
    // whoever receives the changes.
    changes.push_back({ChangeScope::Messages,
                       ChangeKind::Removed,
                       LocalId::from_row(account),
                       LocalId::from_row(folder),
                       {LocalId::from_row(draft_id)}});
    return std::optional<std::int64_t>{account};
  });
}

// Needs an active replay operation that carries an upload. The attempt, the remote mapping and the
// blob reference are settled in one transaction, so they change together or not at all.
std::expected<void, StoreError> complete_draft_upload(send_replay::ReplayContext& context,
                                                      const ServerDraftRef& server) {
  if (!context.active) return std::unexpected(StoreError::conflict("No active replay operation"));
  if (!context.active->upload)
    return std::unexpected(StoreError::conflict("Active operation is not a draft"));
  const auto& op = *context.active;
  const auto& upload = *op.upload;
  quillpost_contracts::identity::RemoteRef given{upload.folder.account_id, server.remote_id,
                                                 server.remote_rev};
  if (auto valid = send_replay::validate_draft_server_mapping(upload.folder, given); !valid) return valid;
  const std::int64_t account = context.account_id;
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto draft = QP_TRY(load_managed_draft(db, upload.draft_id));
        // Two levels of optional: the outer one is empty when no Drafts folder of this account
        // matches, the inner one when the folder has no remote id. Either case ends in the
        // conflict below.
        auto folder_remote = QP_TRY(raw_sql(db).query_optional<std::optional<std::string>>(
            "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND role='drafts'",
            draft.message.folder_id.value(), account));
        // A draft edited during the upload is accepted: revision 3 uploaded with the draft now at
        // 5 passes, while a stored revision of 2 is refused.
        if (draft.message.account_id.value() != account || !folder_remote ||
            draft.revision < upload.revision ||
            *folder_remote != std::optional<std::string>(upload.folder.remote_id)) {
          return std::unexpected(StoreError::conflict("Draft changed scope during upload"));
        }
        // The remote id must still be the one the operation holds, or this result would overwrite
        // a mapping made by something else.
        auto current = QP_TRY(message_remote_id(db, upload.draft_id));
        if (current != upload.remote_id)
          return std::unexpected(StoreError::conflict("Draft mapping changed during upload"));
        // Within an account one server id may belong to one cached message only.
        if (QP_TRY(remote_id_used_by_other_message(db, account, server.remote_id, upload.draft_id)))
          return std::unexpected(
              StoreError::conflict("Server draft already belongs to another cached message"));
        QP_CHECK(send_replay::settle_attempt(db, account, op, false, std::nullopt,
                                             StoreError::conflict("Replay attempt changed")));
        QP_CHECK(raw_sql(db).execute("UPDATE messages SET remote_id=?2,remote_rev=?3 WHERE id=?1",
                                     upload.draft_id, server.remote_id, server.remote_rev));
        // Clears the tokens of all the account's folders, not just Drafts, unless its kind is
        // listed as keeping them after an upload.
        QP_CHECK(raw_sql(db).execute(
            "UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND EXISTS(SELECT 1 FROM accounts WHERE "
            "id=?1 AND kind NOT IN (SELECT value FROM json_each(?2)))",
            account,
            quillpost_contracts::provider::store_texts_where(
                &quillpost_contracts::provider::AccountKindBehaviour::keeps_sync_tokens_after_upload)));
        // Gives back the reference store_draft_revision took for the queued upload. Zero rows
        // changed means the blob is gone or its count is already 0, and the conflict then undoes
        // the mapping too.
        auto released =
            QP_TRY(raw_sql(db).execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                       BlobParam{std::span<const std::uint8_t>(upload.blob_ref.bytes)}));
        if (released != 1)
          return std::unexpected(StoreError::conflict("Queued draft bytes are not retained"));
        changes.push_back({ChangeScope::Messages,
                           ChangeKind::Changed,
                           LocalId::from_row(account),
                           LocalId::from_row(draft.message.folder_id.value()),
                           {LocalId::from_row(upload.draft_id)}});
        return {};
      });
  // Cleared only after success, so a failed completion leaves the operation active. It must follow
  // the transaction, as op and upload refer into this object.
  if (done) context.active.reset();
  return done;
}

}  // namespace quillpost_store
