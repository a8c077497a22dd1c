/*
 * Turns a prepared message into a queued Send operation tied to a managed draft, and reads that
 * tie back. store_prepared_submission checks sizes and addresses and stores the MIME bytes as a
 * blob; queue_submission then does the rest in one write transaction, from the revision check to
 * filing the draft in the outbox. The tie is the operation id, kept as text under '$.submission'
 * in the message's sidecar_json. While that key is present the draft is locked against editing, so
 * a failed send has to be released before the draft can be changed or queued anew.
 */
#include "quillpost_store/parts/submissions.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include "quillpost_platform/result.hpp"

#include "folder_totals_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace {

constexpr std::size_t kMaxAddressBytes = 4096;
// Bounds the sender and all recipients added together, so it can bite before the recipient count
// does: 1000 recipients averaging 66 bytes come to 66000 and are refused.
constexpr std::size_t kMaxEnvelopeBytes = 65536;
constexpr std::size_t kMaxRecipients = 1000;
constexpr std::size_t kMaxMimeBytes = 104857600;

// Covers the code points below 32, then 127 and the second control block up to 159.
bool is_control(UChar32 c) { return c < 32 || (c >= 127 && c <= 159); }

// Folds only A to Z, so bytes of non-ASCII characters have to match exactly: "Team" equals "tEAM",
// while "É" and "é" differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Unreadable link text is an error, not "no submission": otherwise a draft with a damaged link
// would look free to be queued again.
std::expected<std::int64_t, StoreError> parse_link(std::string_view text) {
  auto id = read_local_id_digits(text);
  if (!id) return std::unexpected(StoreError::invalid("Submission link is invalid"));
  return id->value();
}

}  // namespace

// Accepts well-formed UTF-8 that contains an '@', has no control characters and neither starts nor
// ends with white space. White space between other characters is not tested.
bool is_valid_envelope_address(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressBytes) return false;
  if (address.find('@') == std::string_view::npos) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(address.data());
  // The size check above keeps this cast in range, since the length is at most 4096.
  const auto length = static_cast<std::int32_t>(address.size());
  std::int32_t offset = 0;
  // -1 means "no character seen yet". The address is not empty and a negative decode returns
  // early, so both hold real characters once the loop ends.
  UChar32 first = -1;
  UChar32 last = -1;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT yields a negative value for an ill-formed sequence.
    if (c < 0) return false;
    if (is_control(c)) return false;
    if (first < 0) first = c;
    last = c;
  }
  return !u_isUWhiteSpace(first) && !u_isUWhiteSpace(last);
}

// Looks at whether a submission link is present, not at the state of its operation, so a failed
// send still locks the draft until release_failed_send drops the link. The coalesce matters:
// without it a missing '$.discarded' would make the whole OR expression NULL instead of false.
std::expected<void, StoreError> ensure_draft_editable(Database& db, std::int64_t message_id) {
  auto held = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT json_extract(sidecar_json,'$.submission') IS NOT NULL OR "
      "coalesce(json_extract(sidecar_json,'$.discarded'),0)=1 OR pending_purge IS NOT NULL FROM messages "
      "WHERE id=?1",
      message_id));
  if (held)
    return std::unexpected(
        StoreError::conflict("Draft is queued for sending or discard and cannot be edited"));
  return {};
}

namespace {

// The account of the draft when its linked Send operation failed.
std::expected<std::optional<std::int64_t>, StoreError> failed_send_account(Database& db,
                                                                           std::int64_t draft_id) {
  // The link is stored as text and needs the CAST to match the integer id. A draft without a link
  // gives NULL, joins to nothing and comes back empty, just as one whose operation is in another
  // state.
  return raw_sql(db).query_optional<std::int64_t>(
      "SELECT m.account_id FROM messages m JOIN local_ops o ON "
      "o.id=CAST(json_extract(m.sidecar_json,'$.submission') AS INTEGER) AND o.state='failed' WHERE m.id=?1",
      draft_id);
}

}  // namespace

std::expected<bool, StoreError> has_failed_send(Database& db, std::int64_t draft_id) {
  auto failed = QP_TRY(failed_send_account(db, draft_id));
  return failed.has_value();
}

// Returns false and changes nothing unless the linked operation has failed. The account is fetched
// first because the query finds it through the link that the next statement removes. The local_ops
// row itself stays as it is. No transaction is opened here, so a caller that needs both updates to
// stand or fall together has to provide one.
std::expected<bool, StoreError> release_failed_send(Database& db, std::int64_t draft_id) {
  auto failed = QP_TRY(failed_send_account(db, draft_id));
  if (!failed) return false;
  QP_CHECK(raw_sql(db).execute(
      "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.submission') WHERE id=?1", draft_id));
  QP_CHECK(raw_sql(db).execute(
      "DELETE FROM message_folders WHERE message_id=?1 AND folder_id IN (SELECT id FROM folders "
      "WHERE account_id=?2 AND role='outbox' AND is_virtual=1)",
      draft_id, *failed));
  return true;
}

namespace send_replay {

// Empty means the message does not exist or carries no link. A link that is present but does not
// lead to a consistent Send operation is an error, so callers can't mistake it for an unsent
// draft.
std::expected<std::optional<SubmissionLink>, StoreError> load_submission(Database& db, std::int64_t draft_id,
                                                                         bool include_sent) {
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT "
      "account_id,json_extract(sidecar_json,'$.submission'),json_extract(sidecar_json,'$.sent_submission') "
      "FROM messages WHERE id=?1"));
  QP_CHECK(stmt.bind_all(draft_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::optional<SubmissionLink>{};
  auto account_id = QP_TRY(read_id_column(stmt, "account_id"));
  const std::int64_t account = account_id.value();
  std::optional<std::string> link;
  // Column 1 is the current link and column 2 the sent one. The first that is not NULL wins, so a
  // current submission hides an earlier sent one.
  for (int column : {1, 2}) {
    if (column == 2 && !include_sent) break;
    if (stmt.column_is_null(column)) continue;
    // json_extract would return an integer for a bare JSON number; only the text form that
    // queue_submission writes is accepted.
    if (stmt.column_type(column) != ColumnType::Text)
      return std::unexpected(StoreError::invalid("Submission link is invalid"));
    auto text = QP_TRY(stmt.get<std::string>(column));
    link = std::move(text);
    break;
  }
  if (!link) return std::optional<SubmissionLink>{};
  auto operation = QP_TRY(parse_link(*link));
  // Kinds are stored as JSON strings, hence the quotes inside the literal. Matching the account as
  // well keeps a link from resolving to an operation of another account.
  auto op = QP_TRY(raw_sql(db).prepare(
      "SELECT payload_json,state,attempts FROM local_ops WHERE id=?1 AND account_id=?2 AND kind='\"Send\"'"));
  QP_CHECK(op.bind_all(operation, account));
  auto found = QP_TRY(op.step());
  if (!found) return std::unexpected(StoreError::invalid("Submission link is invalid"));
  auto payload_text = QP_TRY(op.get<std::string>(0));
  auto state = QP_TRY(op.get<std::string>(1));
  auto attempts = QP_TRY(op.get<std::int64_t>(2));
  auto payload = QP_TRY(SendPayload::deserialize(payload_text));
  // The payload has to name this same draft, so that link and operation agree in both directions.
  // Version 1 is still read, although new payloads are written as version 2.
  if ((payload.version != 1 && payload.version != 2) || payload.draft_id.value() != draft_id ||
      payload.revision == 0) {
    return std::unexpected(StoreError::invalid("Invalid queued submission"));
  }
  if (state != "pending" && state != "inflight" && state != "done" && state != "failed") {
    return std::unexpected(StoreError::invalid("Invalid submission state"));
  }
  // Checked before the narrowing below, where 4294967296 would otherwise turn into 0.
  if (attempts < 0 || attempts > UINT32_MAX) {
    return std::unexpected(StoreError::sql(SqlError{SqlCondition::IntegerOutOfRange, 0, 0, "attempts"}));
  }
  return SubmissionLink{operation, account, std::move(payload), std::move(state),
                        static_cast<std::uint32_t>(attempts)};
}

std::expected<std::optional<SubmissionLink>, StoreError> load_submission_in_read_tx(const Store& store,
                                                                                    std::int64_t draft_id) {
  return run_read_transaction(store, [&](Database& db) { return load_submission(db, draft_id, true); });
}

}  // namespace send_replay

namespace {

std::expected<QueuedSubmissionResult, StoreError> queue_submission(const Store& store,
                                                                   const SubmissionRequest& request,
                                                                   const send_replay::SendPayload& payload) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<QueuedSubmissionResult, StoreError> {
        auto draft = QP_TRY(load_managed_draft(db, request.draft_id));
        if (draft.revision != request.expected_revision || draft.message.id.value() != request.draft_id) {
          return std::unexpected(StoreError::conflict("Draft changed before Send; save and retry"));
        }
        const std::int64_t account = draft.message.account_id.value();
        // Only the current link counts here; a sent one is not treated as an existing submission.
        auto existing = QP_TRY(send_replay::load_submission(db, request.draft_id, false));
        if (existing) {
          // State, attempts and progress are not compared, so repeating the same request finds its
          // operation even after that has moved on. The caller then gets the stored link with
          // newly_queued false.
          const auto& queued = existing->payload;
          if (queued.revision == payload.revision && queued.draft_id == payload.draft_id &&
              queued.blob_ref == payload.blob_ref && queued.envelope.from == payload.envelope.from &&
              queued.envelope.to == payload.envelope.to && queued.not_before == payload.not_before &&
              queued.save_to_sent == payload.save_to_sent) {
            return QueuedSubmissionResult{std::move(*existing), false};
          }
          return std::unexpected(
              StoreError::conflict("A different submission is already queued for this draft"));
        }
        // Has to come after the check for an existing submission: a linked draft counts as not
        // editable, so a harmless repeat would be turned into a conflict.
        QP_CHECK(ensure_draft_editable(db, request.draft_id));
        const bool own = QP_TRY(account_has_identity_email(db, account, payload.envelope.from));
        const auto& from = draft.message.from;
        // Without a delegated owner, the draft's single From address must equal the envelope
        // sender exactly and be an identity of the account. With one, the draft shows the owner of
        // a shared inbox while the envelope carries the account's own address, which must differ
        // from the owner's.
        bool sender_ok = false;
        if (!request.delegated_owner) {
          sender_ok = from.size() == 1 && from[0].email == payload.envelope.from && own;
        } else {
          const auto& owner = *request.delegated_owner;
          const bool shared = QP_TRY(has_shared_inbox_for_owner(db, account, owner));
          sender_ok = shared && from.size() == 1 && ascii_iequal(from[0].email, owner) && own &&
                      !ascii_iequal(payload.envelope.from, owner);
        }
        if (!sender_ok) {
          return std::unexpected(
              StoreError::invalid("Submission sender does not match the draft's account identity"));
        }
        // Begins before the draft enters the outbox and settles after, so that the folder totals
        // take in the move.
        FolderTotalsTracker totals;
        QP_CHECK(totals.begin(db, account, {request.draft_id}));
        auto operation = QP_TRY(send_replay::insert_send_op(db, account, payload));
        // Written as text, the form load_submission insists on: operation 42 is stored as "42".
        QP_CHECK(raw_sql(db).execute(
            "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission',?2) WHERE id=?1",
            request.draft_id, std::to_string(operation)));
        auto outbox = QP_TRY(ensure_outbox_folder(db, account));
        QP_CHECK(raw_sql(db).execute("INSERT INTO message_folders(message_id,folder_id) VALUES(?1,?2)",
                                     request.draft_id, outbox));
        QP_CHECK(totals.settle(db));
        changes.push_back({ChangeScope::Messages,
                           ChangeKind::Changed,
                           quillpost_contracts::identity::LocalId::from_row(account),
                           std::nullopt,
                           {quillpost_contracts::identity::LocalId::from_row(request.draft_id)}});
        return QueuedSubmissionResult{send_replay::SubmissionLink{operation, account, payload, "pending", 0},
                                      true};
      });
}

}  // namespace

std::expected<QueuedSubmissionResult, StoreError> store_prepared_submission(
    const Store& store, const SubmissionRequest& request) {
  const auto& envelope = request.envelope;
  bool valid = !request.mime.empty() && request.mime.size() <= kMaxMimeBytes &&
               is_valid_envelope_address(envelope.from) && !envelope.to.empty() &&
               envelope.to.size() <= kMaxRecipients;
  // The sum stops growing once it is past the limit, which is enough to refuse the request and
  // rules out overflow.
  std::size_t total = envelope.from.size();
  for (const auto& to : envelope.to) {
    // Also stops an oversized recipient list from being walked, since its count was judged above.
    if (!valid) break;
    valid = is_valid_envelope_address(to);
    total = total > kMaxEnvelopeBytes ? total : total + to.size();
  }
  if (!valid || total > kMaxEnvelopeBytes)
    return std::unexpected(StoreError::invalid("Invalid prepared submission"));

  send_replay::SendPayload payload;
  payload.version = 2;
  payload.draft_id = quillpost_contracts::identity::LocalId::from_row(request.draft_id);
  payload.revision = request.expected_revision;
  payload.envelope = envelope;
  if (request.not_before) {
    // Rounds a fraction up to the next whole second: 100 s and 1 ns becomes 101. Dropping the
    // fraction would give 100, earlier than requested.
    payload.not_before = request.not_before->unix_seconds + (request.not_before->nanos != 0 ? 1 : 0);
  }
  payload.save_to_sent = request.save_to_sent;
  payload.progress = send_replay::SendProgress::preparing();

  // Stored before the queueing transaction starts, because the payload has to name the blob. That
  // is why the failure path below must give it back.
  auto blob = QP_TRY(blobs::put_blob(store, request.mime));
  payload.blob_ref = blob;
  auto queued = queue_submission(store, request, payload);
  // The reference taken above belongs to the operation only if one was newly queued. After an
  // error, or a repeat answered by the existing operation, nothing else would release it.
  if (!queued || !queued->newly_queued) {
    QP_CHECK(blobs::release_blob(store, blob));
  }
  return queued;
}

}  // namespace quillpost_store
