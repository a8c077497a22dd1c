/*
 * Moves a queued send through its stored progress, from Preparing to Submitting to Confirmed, and
 * on to a local_ops row that is done or failed. The steps run in a transaction that starts with
 * load_active_submission, which reads the payload afresh and refuses an attempt that is no longer
 * current, and then check that the progress is the one they expect. Changes to the message, its
 * folders and their totals share that transaction. Steps that end the attempt reset context.active
 * only after the transaction has succeeded.
 */
#include "quillpost_store/parts/submission_attempts.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "fingerprint_param_internal.hpp"
#include "folder_totals_internal.hpp"
#include "mail_rows_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/collected_contacts.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/send_results.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "replay_attempt_internal.hpp"
#include "thread_rows_internal.hpp"

namespace quillpost_store::send_replay {

namespace {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

using quillpost_store::fingerprint_params::blob_param;

// The limit counts bytes, not characters. Empty text passes, so a caller that needs a value must
// test for it separately. The bytes C2 85 are refused, while C2 A0 and C3 A9 pass; whether the
// text is well-formed UTF-8 is not checked.
bool clean_text(std::string_view text, std::size_t max) {
  if (text.size() > max) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast, and the test
    // below would refuse all non-ASCII text.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
    // C1 controls U+0080..U+009F are the UTF-8 sequences C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// What one transaction read about the current attempt. It goes stale when that transaction ends,
// which is why later steps load it again.
struct Active {
  SendPayload payload;
  QueuedSubmission queued;
};

// Precondition of the steps below: the context must hold an active operation that is a send. The
// database is then asked whether that is still true, because the context is only a memory of the
// claim.
std::expected<Active, StoreError> load_active_submission(Database& db, ReplayContext& context) {
  if (!context.active || !context.active->send)
    return std::unexpected(StoreError::conflict("No active submission"));
  const auto& op = *context.active;
  // The attempt number guards against a stale claim. If the context holds attempt 2 and the row
  // has moved on to 3, no row matches and the caller gets a conflict instead of changing the newer
  // attempt.
  auto text = QP_TRY(raw_sql(db).query_optional<std::string>(
      "SELECT payload_json FROM local_ops WHERE id=?1 AND account_id=?2 AND state='inflight' AND attempts=?3",
      op.id, context.account_id, static_cast<std::int64_t>(op.attempt)));
  if (!text) return std::unexpected(StoreError::conflict("Submission attempt changed"));
  auto payload = QP_TRY(SendPayload::deserialize(*text));
  // This call reads the payload, so it has to come before the move in the next statement.
  auto queued = QP_TRY(load_queued_submission(db, context.account_id, op.id, payload));
  return Active{std::move(payload), std::move(queued)};
}

// Replaces the whole JSON text and matches on the id alone. It relies on load_active_submission
// having checked account, state and attempt earlier in the same transaction.
std::expected<void, StoreError> write_payload(Database& db, std::int64_t id, const SendPayload& payload) {
  QP_CHECK(raw_sql(db).execute("UPDATE local_ops SET payload_json=?2 WHERE id=?1", id, payload.serialize()));
  return {};
}

// The draft's message notice; the recording of a sent message names what became of the row.
StoreChange message_notice(std::int64_t account, std::int64_t draft, ChangeKind kind = ChangeKind::Changed) {
  StoreChange change = message_change_for(LocalId::from_row(account), LocalId::from_row(draft));
  change.kind = kind;
  return change;
}

// The id list names the operation, not the draft; message_notice covers the draft.
StoreChange send_notice(std::int64_t account, std::int64_t operation) {
  return {ChangeScope::Sends,
          ChangeKind::Changed,
          LocalId::from_row(account),
          std::nullopt,
          {LocalId::from_row(operation)}};
}

// Clears the sync tokens of the account's folders unless its kind is among those that keep them
// after an upload. The kinds travel as one JSON parameter that json_each unfolds. The EXISTS test
// does not depend on the folder, so either all folders of the account lose their token or none
// does.
std::expected<void, StoreError> drop_sync_tokens(Database& db, std::int64_t account) {
  QP_CHECK(raw_sql(db).execute(
      "UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND EXISTS(SELECT 1 FROM accounts WHERE id=?1 "
      "AND kind NOT IN (SELECT value FROM json_each(?2)))",
      account,
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::keeps_sync_tokens_after_upload)));
  return {};
}

}  // namespace

std::expected<void, StoreError> validate_draft_server_mapping(const RemoteRef& expected,
                                                              const RemoteRef& given) {
  // The empty id is tested by itself because clean_text accepts empty text. A missing revision is
  // fine; one that is present must pass the same text check as the id.
  const bool ok = given.account_id == expected.account_id && !given.remote_id.empty() &&
                  clean_text(given.remote_id, 4096) &&
                  (!given.remote_rev || clean_text(*given.remote_rev, 4096));
  if (!ok) return std::unexpected(StoreError::invalid("Invalid draft server mapping"));
  return {};
}

// Takes the attempt from Preparing to Submitting and stores the server's reference for the draft
// in the same commit, so neither is ever stored without the other. A second call for the same
// attempt finds Submitting and ends in a conflict.
std::expected<void, StoreError> begin_submission_attempt(ReplayContext& context, const RemoteRef& prepared) {
  return run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto active = QP_TRY(load_active_submission(db, context));
        if (auto valid = validate_draft_server_mapping(active.queued.draft_ref, prepared); !valid)
          return valid;
        if (active.payload.progress.value() != SendProgressState::Preparing) {
          return std::unexpected(StoreError::conflict("Submission attempt already began"));
        }
        const std::int64_t account = context.account_id;
        const std::int64_t draft = active.queued.draft_id;
        // The draft's own id is passed so that its row does not count as a clash, as when it
        // already carries this remote id.
        if (QP_TRY(remote_id_used_by_other_message(db, account, prepared.remote_id, draft)))
          return std::unexpected(StoreError::conflict("Prepared message belongs to another cached item"));
        FolderTotalsTracker totals;
        // The tracker has to begin before the folder rows change and settle after the last change;
        // a membership edit outside that pair would not be counted.
        if (auto tracked = totals.begin(db, account, {draft}); !tracked) return tracked;
        active.payload.version = 2;
        active.payload.progress = SendProgress::submitting();
        if (auto w = write_payload(db, context.active->id, active.payload); !w) return w;
        QP_CHECK(raw_sql(db).execute("UPDATE messages SET remote_id=?2,remote_rev=?3 WHERE id=?1", draft,
                                     prepared.remote_id, prepared.remote_rev));
        // Only memberships in real folders go; those in virtual folders stay.
        QP_CHECK(raw_sql(db).execute(
            "DELETE FROM message_folders WHERE message_id=?1 AND folder_id IN (SELECT id FROM folders WHERE "
            "is_virtual=0)",
            draft));
        if (auto d = drop_sync_tokens(db, account); !d) return d;
        if (auto counted = totals.settle(db); !counted) return counted;
        changes.push_back(message_notice(account, draft));
        return {};
      });
}

// Takes the attempt from Submitting to Confirmed and keeps the receipt inside the payload, where
// the later steps read it. The server reference and the message id are both optional, and are
// checked only when present. No change notice is queued here.
std::expected<void, StoreError> store_submission_receipt(
    ReplayContext& context, const quillpost_contracts::support::SendReceipt& receipt) {
  return run_write_transaction(
      context.store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        auto active = QP_TRY(load_active_submission(db, context));
        if (active.payload.progress.value() != SendProgressState::Submitting) {
          return std::unexpected(StoreError::conflict("Submission is not awaiting a receipt"));
        }
        if (receipt.remote) {
          if (auto valid = validate_draft_server_mapping(active.queued.draft_ref, *receipt.remote); !valid)
            return valid;
        }
        if (receipt.message_id && !clean_text(*receipt.message_id, 4096)) {
          return std::unexpected(StoreError::invalid("Invalid submission receipt"));
        }
        // From here on the failing paths, which ask for Submitting or Preparing, refuse this
        // attempt, so a confirmed send cannot be marked as failed through them.
        active.payload.progress = SendProgress::confirmed(receipt);
        return write_payload(db, context.active->id, active.payload);
      });
}

namespace {

// The server refused the submission for good: the row fails with `reason`, and the draft leaves
// the Outbox and is editable again.
std::expected<void, StoreError> fail_submission_for_editing(ReplayContext& context, std::string_view reason) {
  std::int64_t draft = 0;
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto active = QP_TRY(load_active_submission(db, context));
        if (active.payload.progress.value() != SendProgressState::Submitting)
          return std::unexpected(StoreError::conflict("Submission is not awaiting a receipt"));
        const std::int64_t account = context.account_id;
        draft = active.queued.draft_id;
        FolderTotalsTracker totals;
        if (auto tracked = totals.begin(db, account, {draft}); !tracked) return tracked;
        auto failed = QP_TRY(raw_sql(db).execute(
            "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND account_id=?2 AND "
            "state='inflight'",
            context.active->id, account, reason));
        // Any count but 1 means the row was not the inflight one expected; the error makes the
        // whole step fail.
        if (failed != 1) return std::unexpected(StoreError::conflict("Submission attempt changed"));
        // The three statements run with the same two parameters, the draft as ?1 and the account
        // as ?2. The first has no need of the account, and its `?2=?2` is there only to mention
        // the parameter. The insert comes last so that the delete cannot take out the membership
        // it adds, and OR IGNORE covers a draft that is already listed in its folder.
        for (std::string_view sql :
             {std::string_view(
                  "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.submission') WHERE id=?1 AND "
                  "?2=?2"),
              std::string_view(
                  "DELETE FROM message_folders WHERE message_id=?1 AND folder_id IN (SELECT id FROM folders "
                  "WHERE account_id=?2 AND role='outbox')"),
              std::string_view(
                  "INSERT OR IGNORE INTO message_folders(message_id,folder_id) SELECT ?1,folder_id "
                  "FROM messages WHERE id=?1 AND account_id=?2")}) {
          QP_CHECK(raw_sql(db).execute(sql, draft, account));
        }
        if (auto counted = totals.settle(db); !counted) return counted;
        changes.push_back(message_notice(account, draft));
        changes.push_back(send_notice(account, context.active->id));
        return {};
      });
  // The transaction body still reads context.active->id, so the reset must wait until it has
  // returned. After a failure the attempt stays set.
  if (done) context.active.reset();
  return done;
}

}  // namespace

std::expected<void, StoreError> fail_send_sender_forbidden(ReplayContext& context) {
  return fail_submission_for_editing(context, kSenderRefusalText);
}

// Ends an attempt that is still Preparing, with `answer` stored as the row's last_error.
// begin_submission_attempt has not run for it, so there are no folder memberships, totals or sync
// tokens to put right, and only the local_ops row changes.
std::expected<void, StoreError> fail_unprepared_submission(ReplayContext& context, std::string_view answer) {
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto active = QP_TRY(load_active_submission(db, context));
        if (active.payload.progress.value() != SendProgressState::Preparing)
          return std::unexpected(StoreError::conflict("Submission is not being prepared"));
        auto failed = QP_TRY(raw_sql(db).execute(
            "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND account_id=?2 AND "
            "state='inflight'",
            context.active->id, context.account_id, answer));
        if (failed != 1) return std::unexpected(StoreError::conflict("Submission attempt changed"));
        changes.push_back(message_notice(context.account_id, active.queued.draft_id));
        changes.push_back(send_notice(context.account_id, context.active->id));
        return {};
      });
  if (done) context.active.reset();
  return done;
}

// Ends a Submitting attempt without a receipt. The row is left to fail_submission_attempt, and
// unlike fail_submission_for_editing this function does not itself move the draft out of the
// Outbox.
std::expected<void, StoreError> abandon_submission_attempt(ReplayContext& context) {
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto active = QP_TRY(load_active_submission(db, context));
        if (active.payload.progress.value() != SendProgressState::Submitting) {
          return std::unexpected(StoreError::conflict("Submission is not awaiting a receipt"));
        }
        if (auto failed = fail_submission_attempt(db, context.account_id, context.active->id); !failed)
          return failed;
        changes.push_back(message_notice(context.account_id, active.queued.draft_id));
        changes.push_back(send_notice(context.account_id, context.active->id));
        return {};
      });
  if (done) context.active.reset();
  return done;
}

// Tells which server draft remains as an extra copy beside the sent message. An empty optional is
// a normal answer and means there is none. It needs the active attempt, so it has to be called
// before record_sent_message, which resets it.
std::expected<std::optional<RemoteRef>, StoreError> load_prepared_server_draft(ReplayContext& context) {
  auto writer = QP_TRY(writer_connection(context.store));
  Database& db = writer.db();
  QP_CHECK(begin_immediate(db));
  // The lambda gathers all the ways out, early errors included, so that the rollback below runs
  // for each of them. This function never commits.
  auto answer = [&]() -> std::expected<std::optional<RemoteRef>, StoreError> {
    auto active = QP_TRY(load_active_submission(db, context));
    if (active.payload.progress.value() != SendProgressState::Confirmed) {
      return std::unexpected(StoreError::conflict("Submission has no confirmed receipt"));
    }
    auto from_draft = QP_TRY(raw_sql(db).query_value<bool>(
        "SELECT kind IN (SELECT value FROM json_each(?2)) FROM accounts WHERE id=?1", context.account_id,
        quillpost_contracts::provider::store_texts_where(
            &quillpost_contracts::provider::AccountKindBehaviour::sends_from_server_draft)));
    if (!from_draft) return std::optional<RemoteRef>{};
    // A copy meant for Sent that the server named no reference for may never have reached it: the prepared
    // draft is then the server's one copy of the sent message, and it stays.
    const auto& receipt = *active.payload.progress.receipt;
    if (active.payload.save_to_sent && !receipt.remote) return std::optional<RemoteRef>{};
    const auto& draft_ref = active.queued.draft_ref;
    if (draft_ref.remote_id.empty())
      return std::unexpected(StoreError::conflict("Prepared server draft is missing"));
    // With draft "a" and a receipt naming "a", the server turned the draft itself into the sent
    // message and nothing is left over. With a receipt naming "b", the reference to "a" is
    // returned.
    if (receipt.remote && receipt.remote->remote_id == draft_ref.remote_id) return std::optional<RemoteRef>{};
    return std::optional<RemoteRef>{draft_ref};
  }();
  rollback_if_in_transaction(db);
  return answer;
}

namespace {

/// Holds the recipient cards of a send: on destruction every card that no created contact took
/// over is given back (all of them unless the recording committed). Release failures leave a
/// reference for the collector's repair and are ignored.
class RecipientCards {
 public:
  // Keeps a reference to the store, which must outlive this object because the destructor still
  // uses it.
  explicit RecipientCards(const Store& store) : store_(store) {}
  // A copy would release the same cards a second time.
  RecipientCards(const RecipientCards&) = delete;
  RecipientCards& operator=(const RecipientCards&) = delete;
  ~RecipientCards() {
    for (const auto& r : list) {
      // Both conditions are needed. If the recording committed and one of three recipients became
      // a contact, that card is kept and the other two are released; without a commit all three
      // are.
      if (committed && r.collected) continue;
      (void)blobs::release_blob(store_, r.vcard_blob_hash);
    }
  }
  std::vector<collected_contacts::CollectedRecipient> list;
  bool committed = false;

 private:
  const Store& store_;
};

/// Reads the send's envelope and the draft's addresses, and stores one card per recipient.
std::expected<void, StoreError> prepare_recipient_cards(
    ReplayContext& context, const collected_contacts::RecipientCardWriter& write_card,
    RecipientCards& cards) {
  // Filled inside the read transaction and used after it, so that no transaction is held open
  // while the cards are written and stored.
  std::vector<quillpost_contracts::model::Address> addresses;
  quillpost_contracts::support::SmtpEnvelope envelope;
  QP_CHECK(run_read_transaction(context.store, [&](Database& db) -> std::expected<void, StoreError> {
    auto active = QP_TRY(load_active_submission(db, context));
    if (active.payload.progress.value() != SendProgressState::Confirmed) {
      return std::unexpected(StoreError::conflict("Submission has no confirmed receipt"));
    }
    auto draft = QP_TRY(load_managed_draft(db, active.queued.draft_id));
    for (const auto* list : {&draft.message.to, &draft.message.cc, &draft.message.bcc}) {
      addresses.insert(addresses.end(), list->begin(), list->end());
    }
    envelope = active.payload.envelope;
    return {};
  }));
  // The envelope says who received the mail, and the draft's To, Cc and Bcc lists are handed over
  // beside it.
  for (auto& r : collected_contacts::recipients_of_send(envelope.from, envelope.to, addresses)) {
    std::optional<std::string> card;
    if (write_card) card = write_card(r.uid, r.name, r.email);
    // A missing writer and a writer that yields nothing end in the same error. With no recipients
    // the loop never runs and no writer is needed.
    if (!card) return std::unexpected(StoreError::invalid("Invalid recipient card"));
    auto stored = QP_TRY(blobs::put_blob(
        context.store,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(card->data()), card->size())));
    r.vcard_blob_hash = stored;
    // The entry joins the list as soon as its card is stored. If the third recipient fails, the
    // destructor can still release the first two.
    cards.list.push_back(std::move(r));
  }
  return {};
}

}  // namespace

namespace {

// The projection must be the send's own bytes, of the claim's account, whole.
bool projection_fits(const DownloadedMessage& message,
                     const quillpost_contracts::support::RemoteMessage& metadata, const Fingerprint& blob_ref,
                     std::int64_t account) {
  // The fingerprint the message carries is only a claim, so it is also computed anew from the
  // bytes. Both must equal the payload's reference, and a partial or rewritten download is refused
  // even if the rest matches.
  return message.fingerprint == blob_ref &&
         quillpost_contracts::identity::fingerprint_of(std::span<const std::byte>(
             reinterpret_cast<const std::byte*>(message.bytes.data()), message.bytes.size())) == blob_ref &&
         metadata.remote.account_id == LocalId::from_row(account) && metadata.size == message.bytes.size() &&
         !message.partial && !message.rewritten;
}

// The draft row becomes the sent message in the account's Sent folder.
std::expected<void, StoreError> keep_in_sent(Database& db, const Active& active, std::int64_t operation,
                                             std::int64_t account, std::int64_t draft_id,
                                             const DownloadedMessage& message,
                                             const quillpost_contracts::support::RemoteMessage& metadata,
                                             const SearchDocument& terms) {
  const auto& payload = active.payload;
  // A missing Sent folder becomes an empty value here, and the next line turns it into a conflict,
  // which fails the whole recording and leaves the attempt active.
  auto sent_folder = QP_TRY(absent_when_no_rows(sent_folder_id(db, account)));
  if (!sent_folder) return std::unexpected(StoreError::conflict("Sent folder is not available yet"));
  const std::optional<RemoteRef>& remote = payload.progress.receipt->remote;
  if (remote && QP_TRY(remote_id_used_by_other_message(db, account, remote->remote_id, draft_id)))
    return std::unexpected(StoreError::conflict("Sent message already has another local mapping"));
  // The row takes the sent message's content; the payload's reference on its bytes passes to the row.
  QP_CHECK(apply_message_content(db, draft_id, payload.blob_ref, message.bytes.size(),
                                 metadata.received_at.unix_seconds, metadata));
  QP_CHECK(index_message_text(db, draft_id, terms));
  // A new sidecar replaces the draft's, so what is not set here is gone, the submission mark
  // included. The index terms must be the ones just given to index_message_text, because removal
  // from the search index works from the terms in the sidecar.
  MessageSidecar next;
  next.received_at = message.received_at;
  next.index = terms;
  next.sent_submission = LocalId::from_row(operation);
  // Without a server reference both stay empty and the update writes NULL, which wipes the
  // reference that begin_submission_attempt stored for the draft.
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_rev;
  if (remote) {
    remote_id = remote->remote_id;
    remote_rev = remote->remote_rev;
  }
  // coalesce keeps a sent_at that is already set and otherwise takes the current time.
  QP_CHECK(raw_sql(db).execute(
      "UPDATE messages SET folder_id=?2,remote_id=?3,remote_rev=?4,draft=0,seen=1,sent_at=coalesce(sent_at,"
      "unixepoch()),sidecar_json=?5,os_index_state='stale',os_index_at=NULL WHERE "
      "id=?1",
      draft_id, *sent_folder, remote_id, remote_rev, write_message_sidecar(next)));
  QP_CHECK(raw_sql(db).execute("DELETE FROM message_folders WHERE message_id=?1", draft_id));
  return {};
}

}  // namespace

// Finishes a confirmed send: the draft becomes the sent message or is deleted, the operation is
// marked done and recipients are collected. The cards are stored before the write transaction, and
// `cards` is declared outside it so that its destructor gives them back on any failure, including
// an early return from the transaction.
std::expected<void, StoreError> record_sent_message(
    ReplayContext& context, const DownloadedMessage& message,
    const quillpost_contracts::support::RemoteMessage& metadata, const SearchDocument& terms,
    const collected_contacts::RecipientCardWriter& card_writer) {
  bool kept = true;
  std::int64_t draft_id = 0;
  RecipientCards cards(context.store);
  if (auto prepared = prepare_recipient_cards(context, card_writer, cards); !prepared) return prepared;
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // Loaded again because the read transaction that prepared the cards has ended, and the
        // attempt may have changed since.
        auto active = QP_TRY(load_active_submission(db, context));
        const auto& payload = active.payload;
        if (payload.progress.value() != SendProgressState::Confirmed) {
          return std::unexpected(StoreError::conflict("Submission has no confirmed receipt"));
        }
        const std::int64_t account = context.account_id;
        const std::int64_t operation = context.active->id;
        draft_id = active.queued.draft_id;
        if (!projection_fits(message, metadata, payload.blob_ref, account))
          return std::unexpected(StoreError::invalid("Invalid sent message projection"));
        FolderTotalsTracker totals;
        if (auto tracked = totals.begin(db, account, {draft_id}); !tracked) return tracked;
        // Read before the row can be deleted, since the thread id is needed afterwards.
        auto draft = QP_TRY(load_managed_draft(db, draft_id));
        auto sidecar = QP_TRY(load_message_sidecar(db, draft_id));
        if (!sidecar.index) return std::unexpected(StoreError::conflict("Draft search terms missing"));
        // Must precede keep_in_sent, which puts the payload's reference in place of the old hash.
        auto old_blob = QP_TRY(message_blob_hash_nullable(db, draft_id));
        // The old terms have to leave the index while they are still known; both branches below
        // destroy the sidecar that holds them.
        if (auto removed = remove_from_search_index(db, draft_id, *sidecar.index); !removed) return removed;
        kept = payload.save_to_sent;
        if (!kept) {
          QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", draft_id));
          if (auto released = release_submission_bytes(db, payload.blob_ref); !released) return released;
          // Comes after the message is deleted, as that message would still count as a use of the
          // thread.
          QP_CHECK(delete_thread_if_unused(db, draft.message.thread_id.value()));
        } else {
          QP_CHECK(keep_in_sent(db, active, operation, account, draft_id, message, metadata, terms));
        }
        // The row's reference on its former bytes is given up in both branches. With old bytes A
        // and payload bytes B, a kept message releases A and holds B, while a deleted one releases
        // both. A NULL hash, or one that is not 32 bytes long, does not fit a Fingerprint and is
        // skipped.
        if (old_blob && old_blob->size() == 32) {
          Fingerprint previous;
          std::copy(old_blob->begin(), old_blob->end(), previous.bytes.begin());
          if (auto released = release_submission_bytes(db, previous); !released) return released;
        }
        QP_CHECK(
            raw_sql(db).execute("UPDATE local_ops SET state='done',last_error=NULL WHERE id=?1", operation));
        if (auto d = drop_sync_tokens(db, account); !d) return d;
        // Settled only now, after the membership delete in keep_in_sent or the removal of the
        // whole row.
        if (auto counted = totals.settle(db); !counted) return counted;
        auto recorded = QP_TRY(collected_contacts::record_recipients(cards.list, db));
        // The contacts belong to the local account, so this notice names that one and not the
        // sending account. If no contact was created, it is not queued.
        if (recorded.local_account_id && !recorded.created_contacts.empty()) {
          std::vector<LocalId> ids;
          for (auto id : recorded.created_contacts) ids.push_back(LocalId::from_row(id));
          changes.push_back(StoreChange{ChangeScope::Contacts, ChangeKind::Upserted,
                                        LocalId::from_row(*recorded.local_account_id), std::nullopt,
                                        std::move(ids)});
        }
        changes.push_back(
            message_notice(account, draft_id, kept ? ChangeKind::Upserted : ChangeKind::Removed));
        changes.push_back(send_notice(account, operation));
        return {};
      });
  if (done) {
    // Has to be set before `cards` is destroyed at the return, or the cards now used by the new
    // contacts would be released too.
    cards.committed = true;
    context.active.reset();
  }
  return done;
}

// Broadcasts at once, whereas the steps above queue their notices with the transaction. Called
// before a commit, it would announce a change that other connections cannot read yet.
void notify_send_changed(const Store& store, std::int64_t account_id, std::int64_t operation_id) {
  broadcast_change(store, send_notice(account_id, operation_id));
}

}  // namespace quillpost_store::send_replay
