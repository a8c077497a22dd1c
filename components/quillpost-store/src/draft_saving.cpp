/*
 * Checks a finished draft snapshot, stores its bytes as a blob, and then writes the draft as a new
 * message or as the next revision of an existing one. The blob is stored before the write
 * transaction starts, so its reference is released by hand if that transaction fails. Inside the
 * transaction the row, search index, folder totals and, for accounts whose drafts go to a server,
 * the queued upload change together. The revision kept in the sidecar is what detects two editors
 * saving the same draft.
 */
#include "quillpost_store/parts/draft_saving.hpp"
#include "quillpost_platform/result.hpp"

#include <limits>
#include <string>

#include "folder_totals_internal.hpp"

#include "fingerprint_param_internal.hpp"
#include "mail_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/message_insertion.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/submissions.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace json = quillpost_contracts::json;
namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

namespace {

// 100 * 1024 * 1024 bytes; a snapshot of exactly this size is still accepted.
constexpr std::size_t kMaxDraftBytes = 104857600;

using quillpost_store::fingerprint_params::blob_param;

// A folder counts by its own role or by its shared role; an unset role compares unequal and so
// does not match.
bool is_drafts(const model::Folder& folder) {
  return folder.role == std::optional(model::FolderRole::Drafts) ||
         folder.shared_role == std::optional(model::FolderRole::Drafts);
}

}  // namespace

// Without an existing draft this inserts a row at revision 1; with one, it replaces the content
// and raises the revision. The bytes of the snapshot must already be stored as a blob, which
// save_draft_snapshot sees to.
std::expected<ManagedDraft, StoreError> store_draft_revision(
    const Store& store, std::int64_t folder_id, std::int64_t account_id,
    const std::optional<ExistingDraft>& existing, const CanonicalDraftSnapshot& snapshot,
    const quillpost_contracts::support::RemoteMessage& parsed, const SearchDocument& search) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<ManagedDraft, StoreError> {
        // The folder was read by the caller outside this transaction, so its account, role and
        // virtual flag are tested again here, and the account kind is fetched along with them.
        auto local = QP_TRY(raw_sql(db).query_optional<std::string>(
            "SELECT a.kind FROM folders f JOIN accounts a ON a.id=f.account_id\n"
            "                 WHERE f.id=?1 AND f.account_id=?2 AND (f.role='drafts' OR "
            "f.shared_role='drafts') AND "
            "f.is_virtual=0",
            folder_id, account_id));
        if (!local) return std::unexpected(StoreError::not_found());
        // Local Folders and POP3 drafts live only here: no server mailbox takes an upload.
        const auto& kind = quillpost_contracts::provider::behaviour_of_store_text(*local);
        const bool local_account = kind.drafts_kept_locally;
        std::int64_t draft_id = existing ? existing->id : 0;
        std::uint32_t revision = 1;
        if (!existing) {
          // The id is taken before the insert because the totals tracker below needs it while the
          // row does not yet exist.
          auto id = QP_TRY(next_local_row_id(db, LocalIdKind::Message));
          draft_id = id;
        }
        FolderTotalsTracker totals;
        QP_CHECK(totals.begin(db, account_id, {draft_id}));
        if (!existing) {
          NewMessage row;
          row.account_id = account_id;
          row.folder_id = folder_id;
          row.fingerprint = snapshot.fingerprint;
          row.size = static_cast<std::int64_t>(snapshot.bytes.size());
          row.received_at = snapshot.received_at;
          row.flags = snapshot.flags;
          row.search = search;
          row.id = draft_id;
          QP_TRY(insert_message(db, row, parsed));
          // A Local Folders draft is known by its own id, as every Local Folders message; elsewhere
          // the server id arrives with the upload.
          if (!kind.mail_kept_locally) {
            QP_CHECK(raw_sql(db).execute("UPDATE messages SET remote_id=NULL WHERE id=?1", draft_id));
          }
        } else {
          // Loaded before anything is changed: the checks compare against it, and its blob_ref
          // still names the old bytes after the new content has been applied.
          auto stored = QP_TRY(load_managed_draft(db, draft_id));
          // A draft whose send failed goes back to editing when the user saves it again: a failed send
          // keeps its link to the draft, and with it nothing could ever edit, send again, discard or remove
          // the draft. A refusal below rolls this back with the rest.
          QP_CHECK(release_failed_send(db, draft_id));
          QP_CHECK(ensure_draft_editable(db, draft_id));
          // The caller passes the revision it started from. If it holds 4 and the row is at 4, the
          // save becomes 5; a second editor still holding 4 is then refused.
          if (stored.revision != existing->revision || stored.message.id.value() != draft_id ||
              stored.message.folder_id.value() != folder_id ||
              stored.message.account_id.value() != account_id) {
            return std::unexpected(
                StoreError::conflict("Draft changed in another editor; reload before saving"));
          }
          // One more step would wrap 4294967295 round to 0, and the new text would then look older
          // than uploads of earlier revisions.
          if (stored.revision == std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(StoreError::conflict("Draft revision exhausted"));
          }
          revision = stored.revision + 1;
          auto sidecar = QP_TRY(load_message_sidecar(db, draft_id));
          if (!sidecar.index) return std::unexpected(StoreError::conflict("Draft search terms are missing"));
          // The old terms come out by means of the old text, before the new content and its terms
          // go in; without that text the save is refused above.
          QP_CHECK(remove_from_search_index(db, draft_id, *sidecar.index));
          QP_CHECK(apply_message_content(db, draft_id, snapshot.fingerprint, snapshot.bytes.size(),
                                         snapshot.received_at.unix_seconds, parsed));
          QP_CHECK(index_message_text(db, draft_id, search));
          // Releases the message's hold on the previous bytes. A queued upload of the earlier
          // revision has a reference of its own and is not affected.
          QP_CHECK(raw_sql(db).execute("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                                       blob_param(stored.message.blob_ref)));
        }
        MessageSidecar sidecar;
        sidecar.received_at = snapshot.received_at;
        sidecar.index = search;
        // The new revision is stored here, and the next save or discard is compared with it.
        sidecar.draft = DraftState{1, revision};
        // Static, so the text is put together on the first call only. The system index state
        // becomes stale and its time is cleared, because the indexed content no longer matches.
        static const std::string save_sql =
            "UPDATE messages SET sidecar_json=" + mail_internal::sidecar_keeping_marks("?2") +
            ",os_index_state='stale',os_index_at=NULL WHERE id=?1";
        QP_CHECK(raw_sql(db).execute(save_sql, draft_id, write_message_sidecar(sidecar)));
        // Read back after the writes, so the returned draft and the flags in the upload payload
        // are those actually stored.
        auto saved = QP_TRY(load_managed_draft(db, draft_id));
        if (!local_account) {
          DraftPayload payload;
          payload.version = 2;
          payload.draft_id = LocalId::from_row(draft_id);
          payload.revision = revision;
          payload.blob_ref = snapshot.fingerprint;
          payload.folder = parsed.folder;
          payload.flags = saved.message.flags;
          // The kind depends only on whether the draft existed before this save, so a second save
          // queues UpdateDraft even if the first upload has not run yet.
          QP_CHECK(insert_draft_upload_op(
              db, account_id, existing ? model::LocalOpKind::UpdateDraft : model::LocalOpKind::CreateDraft,
              payload));
          // The queued upload holds its own reference, which complete_draft_upload gives back. A
          // later save can then drop the message's reference, say from 2 to 1, while these bytes
          // still wait to be sent.
          QP_CHECK(raw_sql(db).execute("UPDATE blobs SET refcount=refcount+1 WHERE hash=?1",
                                       blob_param(snapshot.fingerprint)));
        }
        // The totals follow this one draft under the same counting rules as every other write: a plain count
        // of the folder's rows would also count the drafts waiting in the Outbox, discarded ones and those
        // waiting for purge, none of which the folder lists.
        QP_CHECK(totals.settle(db));
        changes.push_back(StoreChange{ChangeScope::Messages,
                                      ChangeKind::Upserted,
                                      LocalId::from_row(account_id),
                                      LocalId::from_row(folder_id),
                                      {LocalId::from_row(draft_id)}});
        return saved;
      });
}

// Everything that can be refused without writing is checked first, so an invalid snapshot or a
// wrong folder stores no blob.
std::expected<ManagedDraft, StoreError> save_draft_snapshot(
    const Store& store, std::int64_t folder_id, const std::optional<ExistingDraft>& existing,
    const CanonicalDraftSnapshot& snapshot, const quillpost_contracts::support::RemoteMessage& parsed,
    const SearchDocument& search) {
  const auto& f = snapshot.flags;
  // The flags must describe a seen, undeleted draft, and size and fingerprint must match the bytes
  // given. The hash comes last, so it is not computed for a snapshot that is too large or differs
  // in size.
  const bool clean = f.draft && f.seen && !f.deleted && parsed.flags.draft &&
                     snapshot.bytes.size() <= kMaxDraftBytes && snapshot.bytes.size() == parsed.size &&
                     quillpost_contracts::identity::fingerprint_of(std::span<const std::byte>(
                         reinterpret_cast<const std::byte*>(snapshot.bytes.data()), snapshot.bytes.size())) ==
                         snapshot.fingerprint;
  if (!clean) return std::unexpected(StoreError::invalid("Invalid canonical draft snapshot"));
  auto folder = QP_TRY(get_folder(store, folder_id));
  // Account and remote id must agree between the stored folder and the parsed message, since the
  // parsed folder is what the upload payload carries.
  if (!is_drafts(folder) || folder.is_virtual || folder.account_id != parsed.folder.account_id ||
      folder.account_id != parsed.remote.account_id || folder.remote.remote_id != parsed.folder.remote_id) {
    return std::unexpected(StoreError::invalid("Draft target must be this account's Drafts folder"));
  }
  auto blob = QP_TRY(blobs::put_blob(store, snapshot.bytes));
  auto saved =
      store_draft_revision(store, folder_id, folder.account_id.value(), existing, snapshot, parsed, search);
  // The transaction cannot undo the blob stored before it, so its reference is given back here;
  // after a successful save it is kept.
  if (!saved) {
    QP_CHECK(blobs::release_blob(store, blob));
  }
  return saved;
}

}  // namespace quillpost_store
