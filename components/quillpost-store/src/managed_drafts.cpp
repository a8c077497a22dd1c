/*
 * Reads and changes message, folder and account rows with raw SQL on a Database that the caller
 * passes in, and hands failures back as StoreError values. Several functions are guards that turn
 * a row's state into a not-found, invalid or conflict error before other work touches it. Removing
 * a message from a server folder is the longest path: it keeps, relinks, defers or deletes the
 * row, and deletes only after asking whether local work still holds the message. The writing
 * functions run their statements without opening a transaction here, so keeping a half-done
 * sequence from being stored is up to the caller.
 */
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_platform/result.hpp"

#include "mail_rows_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "raw_sql_internal.hpp"
#include "thread_rows_internal.hpp"

namespace quillpost_store {

std::expected<ManagedDraft, StoreError> load_managed_draft(Database& db, std::int64_t message_id) {
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT *,json_extract(sidecar_json,'$.received_at') AS precise_received_at,"
      "json_extract(sidecar_json,'$.draft.version') AS draft_version,"
      "json_extract(sidecar_json,'$.draft.revision') AS draft_revision FROM messages WHERE id=?1"));
  QP_CHECK(stmt.bind_all(message_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(StoreError::not_found());
  auto message = QP_TRY(message_from_row(stmt));
  auto version = QP_TRY(stmt.get<std::optional<std::int64_t>>("draft_version"));
  auto revision = QP_TRY(stmt.get<std::optional<std::int64_t>>("draft_revision"));
  // Range errors come before the draft checks, so a corrupt number is reported as such and not as
  // a conflict. The upper bound on the revision also keeps the later cast exact: 4294967296 would
  // otherwise become 0.
  if ((version && (*version < 0 || *version > 255)) ||
      (revision && (*revision < 0 || *revision > 4294967295LL))) {
    return std::unexpected(
        StoreError::sql(SqlError{SqlCondition::IntegerOutOfRange, 0, 0, "integer out of range"}));
  }
  if (!revision) return std::unexpected(StoreError::conflict("Message is not a managed draft"));
  // An absent version differs from 1 as well, so a draft with a revision but no version is refused
  // here. Revision 0 passes the range check above but is not editable.
  if (version != 1 || *revision < 1 || !message.flags.draft || message.flags.deleted) {
    return std::unexpected(StoreError::conflict("Draft is not editable"));
  }
  return ManagedDraft{std::move(message), static_cast<std::uint32_t>(*revision)};
}

// Finds before it inserts, so repeated calls for an account give the same folder. If several
// virtual outbox rows exist, the lowest id wins each time.
std::expected<std::int64_t, StoreError> ensure_outbox_folder(Database& db, std::int64_t account_id) {
  auto found = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      "SELECT id FROM folders WHERE account_id=?1 AND role='outbox' AND is_virtual=1 ORDER BY id LIMIT 1",
      account_id));
  if (found) {
    if (*found < 1)
      return std::unexpected(mail_internal::conversion_error("ID must be a positive SQLite row ID"));
    return *found;
  }
  auto id = next_local_row_id(db, LocalIdKind::Folder);
  if (!id) return id;
  QP_CHECK(
      raw_sql(db).execute("INSERT INTO folders(id,account_id,name,full_path,role,is_virtual) "
                          "VALUES(?1,?2,'Outbox','Outbox','outbox',1)",
                          *id, account_id));
  return *id;
}

// A message belongs to a folder either through its own folder_id or through a message_folders
// link, and both count. An unknown message id gives false, not an error.
std::expected<bool, StoreError> message_in_folder(Database& db, std::int64_t message_id,
                                                  std::int64_t folder_id) {
  auto found = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      "SELECT 1 FROM messages WHERE id=?1 AND (folder_id=?2 OR EXISTS(SELECT 1 FROM message_folders "
      "WHERE message_id=?1 AND folder_id=?2))",
      message_id, folder_id));
  return found.has_value();
}

std::expected<void, StoreError> ensure_not_local_account(Database& db, std::int64_t account_id) {
  auto kind =
      QP_TRY(raw_sql(db).query_optional<std::string>("SELECT kind FROM accounts WHERE id=?1", account_id));
  if (!kind) return std::unexpected(StoreError::not_found());
  if (quillpost_contracts::provider::behaviour_of_store_text(*kind).mail_kept_locally)
    return std::unexpected(StoreError::invalid("Server sync cannot overwrite Local Folders"));
  return {};
}

// An existing row yields true or false here, so an empty result can only mean that the message
// does not exist.
std::expected<void, StoreError> ensure_message_not_in_transfer(Database& db, std::int64_t message_id) {
  auto moving = QP_TRY(raw_sql(db).query_optional<bool>(
      "SELECT in_flight_job_id IS NOT NULL OR pending_purge IS NOT NULL FROM messages WHERE id=?1",
      message_id));
  if (!moving) return std::unexpected(StoreError::not_found());
  if (*moving)
    return std::unexpected(
        StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
  return {};
}

// Answers true when local work holds the message: a job in flight, a draft entry in its sidecar, a
// replayable local operation, or an unfinished job. Such a job counts if it lists the message by
// id or fingerprint, and also if its source or target is merely the message's account.
std::expected<bool, StoreError> send_replay::replayable_ops_filter(Database& db, std::int64_t message_id) {
  // The text is the same for each call, so it is built once, on the first one. The shared fragment
  // is pasted straight after an AND and must read as a condition there.
  static const std::string sql = [] {
    std::string text =
        "SELECT (m.in_flight_job_id IS NOT NULL "
        "OR json_type(m.sidecar_json,'$.draft') IS NOT NULL "
        "OR EXISTS(SELECT 1 FROM local_ops o WHERE o.account_id=m.account_id AND ";
    text.append(mail_internal::local_op_replayable);
    text.append(
        ") OR EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id WHERE j.state NOT IN "
        "('done','cancelled') AND (i.local_id=m.id OR (m.fingerprint IS NOT NULL AND "
        "i.fingerprint=m.fingerprint))) "
        "OR EXISTS(SELECT 1 FROM jobs j WHERE j.state NOT IN ('done','cancelled') AND "
        "(CAST(json_extract(j.source_json,'$.account_id') AS TEXT)=CAST(m.account_id AS TEXT) "
        "OR CAST(json_extract(j.target_json,'$.account_id') AS TEXT)=CAST(m.account_id AS TEXT)))"
        ") FROM messages m WHERE m.id=?1");
    return text;
  }();
  auto held = QP_TRY(raw_sql(db).query_value<std::int64_t>(sql, message_id));
  return held != 0;
}

// The cases run from least to most destructive, and the first that fits ends the call. Kept and
// Deferred both leave the message row in place; Deferred means that the removal still has to
// happen.
std::expected<ServerRemoval, StoreError> remove_message_from_server_folder(Database& db,
                                                                           std::int64_t folder_id,
                                                                           std::int64_t message_id) {
  auto queued = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      "SELECT 1 FROM messages WHERE id=?1 AND json_extract(sidecar_json,'$.submission') IS NOT NULL",
      message_id));
  if (queued) return ServerRemoval::Kept;

  auto home =
      QP_TRY(raw_sql(db).query_value<std::int64_t>("SELECT folder_id FROM messages WHERE id=?1", message_id));
  // The folder is only a link for this message, so dropping the link is enough and its home stays
  // as it is.
  if (home != folder_id) {
    QP_CHECK(raw_sql(db).execute("DELETE FROM message_folders WHERE message_id=?1 AND folder_id=?2",
                                 message_id, folder_id));
    return ServerRemoval::Kept;
  }
  // Virtual folders are passed over, so a message whose only other link is to a virtual folder has
  // no new home and goes on towards deletion.
  auto other = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      "SELECT mf.folder_id FROM message_folders mf JOIN folders f ON f.id=mf.folder_id "
      "WHERE mf.message_id=?1 AND f.is_virtual=0 ORDER BY mf.folder_id LIMIT 1",
      message_id));
  if (other) {
    QP_CHECK(raw_sql(db).execute("UPDATE messages SET folder_id=?2 WHERE id=?1", message_id, *other));
    // The new home is now named by folder_id, so its link row goes. With home 5 and links to 9 and
    // 12, removal from 5 leaves home 9 and a link to 12.
    QP_CHECK(raw_sql(db).execute("DELETE FROM message_folders WHERE message_id=?1 AND folder_id=?2",
                                 message_id, *other));
    return ServerRemoval::Kept;
  }

  // Held by local work, the removal waits and the rest of the delta applies (the folder keeps its old
  // token, so the server reports the removal again): failing the whole delta instead would stop the
  // account's new mail for as long as the work lasts, and a failed or paused transfer job holds every
  // message of its accounts until the user retries or cancels it, which nothing tells the user to do.
  // A draft removed on the server (sent or deleted from another device) keeps its draft state until
  // the user discards it here.
  auto held = QP_TRY(send_replay::replayable_ops_filter(db, message_id));
  // Nothing has been written on this path yet, so the message stays exactly as it was.
  if (held) return ServerRemoval::Deferred;

  auto sidecar = QP_TRY(load_message_sidecar(db, message_id));
  // A search entry can only be taken out with the terms it was made from. Without them the row is
  // kept, since deleting it would strand the entry.
  if (!sidecar.index) {
    return std::unexpected(StoreError::conflict("Cached search terms need reconciliation before deletion"));
  }
  QP_CHECK(remove_from_search_index(db, message_id, *sidecar.index));
  // The blob hash and thread id are needed after the delete, when the row can no longer supply
  // them.
  auto stmt = QP_TRY(raw_sql(db).prepare("SELECT blob_hash,thread_id FROM messages WHERE id=?1"));
  QP_CHECK(stmt.bind_all(message_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  auto blob = QP_TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>(0));
  auto thread = QP_TRY(stmt.get<std::optional<std::int64_t>>(1));
  // The statement was stepped only once, so it is still open on the row; resetting it ends that
  // read before the writes.
  stmt.reset();
  // Deleting the newest message must not let its id come back for a later message.
  QP_CHECK(next_local_id(db, LocalIdKind::Message, 0));
  QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", message_id));
  if (blob) {
    QP_CHECK(blobs::release_blob_reference(db, *blob));
  }
  // Comes after the delete, so that this message's own row no longer refers to the thread.
  if (thread) {
    QP_CHECK(delete_thread_if_unused(db, *thread));
  }
  return ServerRemoval::Deleted;
}

// Only the ASCII letters A to Z are lowered, so owners differing just in that share one key; other
// bytes are copied unchanged. Account 7 with owner "Sales" gives "mail.shared_sync.7.sales".
std::string shared_sync_setting_key(std::int64_t account_id, std::string_view owner) {
  std::string key = "mail.shared_sync." + std::to_string(account_id) + ".";
  for (char c : owner) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return key;
}

}  // namespace quillpost_store
