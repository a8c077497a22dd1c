/*
 * Takes drafts through the outbound queue: a prepared send is stored as a row, a replay context
 * claims the next row of its account, an attempt begins, and a receipt, an abandonment or a
 * refusal settles it. The context's `active` member carries the claimed row between these calls,
 * so the claim has to come first and the attempt before its receipt. Results are read back by
 * operation id or with SQL on the same database. Discarding an uploaded draft goes through the
 * same queue. The last tests alter the stored send payload's JSON to pin down what the reader
 * accepts.
 */
#include "quillpost_store/parts/outbound_journal.hpp"
#include "outbound_fixture.hpp"
#include "quillpost_store/parts/draft_discard.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/permanent_deletion.hpp"
#include "quillpost_store/parts/send_results.hpp"
#include "quillpost_store/parts/submission_attempts.hpp"

namespace quillpost_store::testing {
namespace {

namespace sr = send_replay;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::LocalOpKind;

class OutboundTest : public OutboundStoreTest {
 public:
  std::vector<std::uint8_t> mime(const std::string& s = "prepared") { return {s.begin(), s.end()}; }
  // Rows made here skip the checks of the regular writers, so a test can queue a kind with an
  // empty payload.
  std::int64_t op(LocalOpKind kind, const std::string& payload) {
    auto id = insert_local_op_json(db_, world_.account, kind, payload);
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  std::vector<std::uint8_t> bytes_ = mime();
};

TEST_F(OutboundTest, SubmissionLivesInTheOutboxUntilItIsSent) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  const auto bytes = mime();
  auto stale = store_prepared_submission(*store_, send_request(draft, bytes, 2));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "Draft changed before Send; save and retry");

  auto first = store_prepared_submission(*store_, send_request(draft, bytes));
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_TRUE(first->newly_queued);
  // The same request again finds the queued send and answers with its operation id, so a repeated
  // Send does not queue the draft twice.
  auto again = store_prepared_submission(*store_, send_request(draft, bytes));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->newly_queued);
  EXPECT_EQ(again->submission.operation_id, first->submission.operation_id);
  auto other = send_request(draft, bytes);
  other.envelope.to.push_back("third@example.org");
  auto different = store_prepared_submission(*store_, other);
  ASSERT_FALSE(different.has_value());
  EXPECT_EQ(different.error().message(), "A different submission is already queued for this draft");
  // One reference held by the draft row, one by the one queued send; the repeats gave theirs back.
  EXPECT_EQ(scalar(db_, "SELECT sum(refcount) FROM blobs"), 2);
  EXPECT_EQ(scalar(db_,
                   "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
                   "f.role='outbox' AND f.is_virtual=1"),
            1);
  // While the send waits, the draft is locked both ways: an editor cannot open it and a discard
  // cannot remove what is to be sent.
  auto edit = load_editable_draft(*store_, draft);
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().message(), "Draft is queued for sending or discard and cannot be edited");
  auto discard = discard_draft(*store_, draft, 1);
  ASSERT_FALSE(discard.has_value());
}

TEST_F(OutboundTest, RefusedRowIsParkedAndTheRowsBehindItProceed) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  const auto bad = op(LocalOpKind::SetKeywords, "{}");
  auto queued = store_prepared_submission(*store_, send_request(draft, bytes_));
  ASSERT_TRUE(queued.has_value());
  sr::ReplayContext context{*store_, world_.account, std::nullopt};
  auto parked = sr::claim_next_local_op(context);
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->kind, sr::ClaimOutcome::Kind::Parked);
  EXPECT_EQ(parked->operation_id, bad);
  EXPECT_EQ(text(db_, "SELECT state||':'||last_error FROM local_ops WHERE id=" + std::to_string(bad)),
            "failed:Outbound operation is not supported yet");
  // A parked row leaves nothing active, so the same context can claim again at once.
  EXPECT_FALSE(context.active.has_value());
  auto next = sr::claim_next_local_op(context);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, sr::ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(next->operation_id, queued->submission.operation_id);
}

TEST_F(OutboundTest, ScheduledSendDoesNotHoldBackLaterRows) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  auto request = send_request(draft, bytes_);
  request.not_before = quillpost_contracts::DateTime{4102444800, 0};  // 2100
  auto queued = store_prepared_submission(*store_, request);
  ASSERT_TRUE(queued.has_value());
  // Only the id of this row is checked below: the test is about which row the claim reaches past
  // the waiting send, not about what it makes of an empty payload.
  const auto later = op(LocalOpKind::Move, "{}");
  sr::ReplayContext context{*store_, world_.account, std::nullopt};
  auto claim = sr::claim_next_local_op(context);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->operation_id, later);
  auto none = sr::claim_next_local_op(context);
  ASSERT_TRUE(none.has_value());
  // The send of 2100 is still in the queue, but it is not due and so counts as nothing to claim.
  EXPECT_EQ(none->kind, sr::ClaimOutcome::Kind::Nothing);
}

TEST_F(OutboundTest, AQueuedSendKeepsTheTimeTheDraftWasWritten) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> not_before;
  };
  const Case cases[] = {{"at once", std::nullopt}, {"later", 4102444800}};  // 2100-01-01
  int n = 0;
  for (const auto& c : cases) {
    const auto draft = add_draft(*store_, db_, world_, c.name, 1, "d-" + std::to_string(++n));
    // Reads the time from both places that hold it. `add_draft` writes 0 in the column and
    // 2026-01-01 in the sidecar, so the text is "0 2026-01-01T00:00:00Z" and a change to either
    // one shows.
    const auto row =
        "SELECT received_at||' '||json_extract(sidecar_json,'$.received_at') FROM messages WHERE id=" +
        std::to_string(draft);
    const auto written = text(db_, row);
    auto request = send_request(draft, bytes_);
    if (c.not_before) request.not_before = quillpost_contracts::DateTime{*c.not_before, 0};
    ASSERT_TRUE(store_prepared_submission(*store_, request).has_value()) << c.name;
    EXPECT_EQ(text(db_, row), written) << c.name;
  }
}

TEST_F(OutboundTest, AnAttemptThatBeganIsClosedAndNeverRepeated) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  auto queued = store_prepared_submission(*store_, send_request(draft, bytes_));
  ASSERT_TRUE(queued.has_value());
  sr::ReplayContext context{*store_, world_.account, std::nullopt};
  ASSERT_TRUE(sr::claim_next_local_op(context).has_value());
  QP_ASSERT_OK(sr::begin_submission_attempt(
      context, RemoteRef{LocalId::from_row(world_.account), "p-1", std::nullopt}));
  // Abandoning after the attempt began leaves open whether the message went out. The result is
  // therefore a failure with the unconfirmed-delivery text, and the row is not offered to a later
  // claim.
  QP_ASSERT_OK(sr::abandon_submission_attempt(context));
  auto result = sr::load_send_result(*store_, queued->submission.operation_id);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_FALSE((*result)->ok);
  EXPECT_EQ((*result)->error, std::optional<std::string>(sr::kUnconfirmedDeliveryText));
  auto next = sr::claim_next_local_op(context);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, sr::ClaimOutcome::Kind::Nothing);
  // The first abandonment cleared the active submission and the claim above found none, so a
  // second one has nothing to close.
  auto stale = sr::abandon_submission_attempt(context);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "No active submission");
}

// An IMAP send's prepared draft goes once the message is confirmed, unless it became the sent copy, or a
// copy meant for Sent came back without a reference (the draft may be the server's only copy).
TEST_F(OutboundTest, ThePreparedServerDraftGoesUnlessItIsTheOnlyOrTheSentCopy) {
  enum class Copy { None, ThePreparedDraft, Another };
  struct Case {
    const char* name;
    bool save_to_sent;
    Copy receipt_copy;
    bool discarded;
  };
  // The last column follows from the other two. With a copy in Sent wanted, the draft goes only if
  // the receipt names another message: naming "s-1" lets it go, while naming the prepared draft
  // itself, or nothing, keeps it. With no copy wanted it goes even though the receipt names none.
  const Case cases[] = {
      {"kept, copy in Sent", true, Copy::Another, true},
      {"kept, the draft became the copy", true, Copy::ThePreparedDraft, false},
      {"kept, no copy named", true, Copy::None, false},
      {"not kept", false, Copy::None, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(++n);
    const auto draft = add_draft(*store_, db_, world_, c.name, 1, "d-" + number);
    auto request = send_request(draft, bytes_);
    request.save_to_sent = c.save_to_sent;
    ASSERT_TRUE(store_prepared_submission(*store_, request).has_value());
    // A new context for each case, so no active send is carried over from the case before.
    sr::ReplayContext context{*store_, world_.account, std::nullopt};
    ASSERT_TRUE(sr::claim_next_local_op(context).has_value());
    const RemoteRef prepared{LocalId::from_row(world_.account), "p-" + number, std::nullopt};
    QP_ASSERT_OK(sr::begin_submission_attempt(context, prepared));
    std::optional<RemoteRef> copy;
    if (c.receipt_copy == Copy::ThePreparedDraft) copy = prepared;
    if (c.receipt_copy == Copy::Another)
      copy = RemoteRef{LocalId::from_row(world_.account), "s-" + number, std::nullopt};
    QP_ASSERT_OK(sr::store_submission_receipt(context, {std::nullopt, copy}));
    auto leftover = sr::load_prepared_server_draft(context);
    ASSERT_TRUE(leftover.has_value()) << leftover.error().debug_string();
    EXPECT_EQ(leftover->has_value(), c.discarded);
    // EXPECT_EQ does not stop the test on a mismatch, so the second condition keeps an empty
    // optional from being dereferenced.
    if (c.discarded && leftover->has_value()) {
      EXPECT_EQ(**leftover, prepared);
    }
    // Each case finishes its send so that the next one is claimed.
    exec(db_, "UPDATE local_ops SET state='done' WHERE state='inflight'");
  }
}

// The sent message is recorded only from the send's own bytes, whole, of the sending account; the row then
// takes the prepared message's content and received time and the receipt's identity in Sent.
TEST_F(OutboundTest, ASentMessageIsRecordedOnlyFromTheSendsOwnBytes) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  ASSERT_TRUE(store_prepared_submission(*store_, send_request(draft, bytes_)).has_value());
  sr::ReplayContext context{*store_, world_.account, std::nullopt};
  ASSERT_TRUE(sr::claim_next_local_op(context).has_value());
  QP_ASSERT_OK(sr::begin_submission_attempt(
      context, RemoteRef{LocalId::from_row(world_.account), "p-1", std::nullopt}));
  const RemoteRef copy{LocalId::from_row(world_.account), "s-1", "7"};
  QP_ASSERT_OK(sr::store_submission_receipt(context, {"<sent@example.org>", copy}));
  const auto blob_ref = context.active->send->payload.blob_ref;
  const auto other_bytes = mime("other");
  const sr::DownloadedMessage good{bytes_, blob_ref, quillpost_contracts::DateTime{1'765'000'123, 456}};
  quillpost_contracts::support::RemoteMessage metadata;
  // The remote id is empty here. The row must end up with "s-1" and revision "7", which can then
  // have come only from the receipt.
  metadata.remote = RemoteRef{LocalId::from_row(world_.account), "", std::nullopt};
  metadata.size = bytes_.size();
  metadata.subject = "As sent";
  metadata.received_at = good.received_at;
  const SearchDocument terms{"As sent", "me", "you", "body", ""};
  const auto card = [](std::string_view, std::string_view, std::string_view) {
    return std::optional<std::string>("BEGIN:VCARD\r\nEND:VCARD\r\n");
  };
  struct Case {
    const char* name;
    sr::DownloadedMessage message;
    std::int64_t account;
    std::uint64_t size;
  };
  // Changes a copy, so `good` stays intact for the accepted call at the end.
  auto with = [&](auto change) {
    sr::DownloadedMessage m = good;
    change(m);
    return m;
  };
  // Each row breaks one condition. For "other bytes" the size is passed as 5 to fit "other", so
  // the size agrees and the content has to be compared with the fingerprint; "another size" keeps
  // the 8 bytes of "prepared" and claims 9.
  const Case refused[] = {
      {"another fingerprint",
       with([&](auto& m) { m.fingerprint = quillpost_contracts::identity::fingerprint_of("x"); }),
       world_.account, bytes_.size()},
      {"other bytes", with([&](auto& m) { m.bytes = other_bytes; }), world_.account, other_bytes.size()},
      {"another account", good, world_.account + 1, bytes_.size()},
      {"another size", good, world_.account, bytes_.size() + 1},
      {"a partial body", with([](auto& m) { m.partial = true; }), world_.account, bytes_.size()},
      {"rewritten bytes", with([](auto& m) { m.rewritten = true; }), world_.account, bytes_.size()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto record = metadata;
    record.remote.account_id = LocalId::from_row(c.account);
    record.size = c.size;
    auto r = sr::record_sent_message(context, c.message, record, terms, card);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StoreError::invalid("Invalid sent message projection"));
  }
  // Six refusals later the send is still open, so a wrong download does not use it up and the good
  // one can still close it. The kind is stored as JSON text, hence the double quotes inside the
  // SQL string.
  EXPECT_EQ(text(db_, "SELECT state FROM local_ops WHERE kind='\"Send\"'"), "inflight") << "still confirmed";

  QP_ASSERT_OK(sr::record_sent_message(context, good, metadata, terms, card));
  const std::string row = " FROM messages WHERE id=" + std::to_string(draft);
  EXPECT_EQ(scalar(db_, "SELECT folder_id" + row), world_.sent);
  // The end "01" is draft 0 followed by seen 1: the draft row itself has become the sent message,
  // under the same id.
  EXPECT_EQ(text(db_, "SELECT subject||' '||remote_id||' '||remote_rev||' '||draft||seen" + row),
            "As sent s-1 7 01");
  // The column keeps whole seconds, 1765000123, while the sidecar also keeps the 456 nanoseconds
  // as ".000000456".
  EXPECT_EQ(text(db_, "SELECT received_at||' '||json_extract(sidecar_json,'$.received_at')" + row),
            "1765000123 2025-12-06T05:48:43.000000456Z");
  EXPECT_EQ(text(db_, "SELECT json_extract(sidecar_json,'$.sent_submission')" + row),
            text(db_, "SELECT CAST(id AS TEXT) FROM local_ops WHERE kind='\"Send\"'"));
  EXPECT_EQ(text(db_, "SELECT state FROM local_ops WHERE kind='\"Send\"'"), "done");
}

// A failed send shows one of the texts meant for the user, never another error it was stored with.
TEST_F(OutboundTest, AFailedSendShowsOnlyATextMeantForTheUser) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  auto queued = store_prepared_submission(*store_, send_request(draft, bytes_));
  ASSERT_TRUE(queued.has_value());
  const std::int64_t id = queued->submission.operation_id;
  // A stored text must match as a whole to be shown. A full stop added to the first one, or a
  // server's reply inside a friendly sentence, is enough to get the general text instead.
  const std::pair<std::string, std::string> cases[] = {
      {"Send cancelled before submission", "Send cancelled before submission"},
      {"Send cancelled before submission.", kIncompleteSendText},
      {"Sending failed: 550 5.1.1 no such user. The draft is ready to edit.", kIncompleteSendText},
      {kSenderRefusalText, kSenderRefusalText},
      {"connection reset by peer", kIncompleteSendText},
  };
  for (const auto& [stored, shown] : cases) {
    SCOPED_TRACE(stored);
    // The same row is rewritten for each case. The text goes into the SQL without escaping, so a
    // new case must not contain a single quote.
    exec(db_,
         "UPDATE local_ops SET state='failed',last_error='" + stored + "' WHERE id=" + std::to_string(id));
    auto result = sr::load_send_result(*store_, id);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_FALSE((*result)->ok);
    EXPECT_EQ((*result)->error, std::optional<std::string>(shown));
  }
}

// A link is read with its draft's account: no message is no link, and an account id that is no row id is a
// failed conversion, not a missing row.
TEST_F(OutboundTest, ASubmissionLinkIsReadWithItsAccount) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  ASSERT_TRUE(store_prepared_submission(*store_, send_request(draft, bytes_)).has_value());
  auto link = sr::load_submission(db_, draft, false);
  ASSERT_TRUE(link.has_value() && link->has_value());
  EXPECT_EQ((*link)->account_id, world_.account);
  auto none = sr::load_submission(db_, draft + 1000, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  exec(db_, "PRAGMA foreign_keys=OFF; UPDATE messages SET account_id=0 WHERE id=" + std::to_string(draft));
  auto bad = sr::load_submission(db_, draft, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StoreErrorKind::Sql);
  // A row was found and could not be converted. Reported as no rows, it would look like the
  // ordinary case above, a message without a link.
  EXPECT_NE(bad.error(), Database::no_rows_error());
}

TEST_F(OutboundTest, ASendRefusedForItsSenderIsEditableInItsOwnFolder) {
  const auto draft = add_draft(*store_, db_, world_, "draft");
  auto queued = store_prepared_submission(*store_, send_request(draft, bytes_));
  ASSERT_TRUE(queued.has_value());
  sr::ReplayContext context{*store_, world_.account, std::nullopt};
  ASSERT_TRUE(sr::claim_next_local_op(context).has_value());
  QP_ASSERT_OK(sr::begin_submission_attempt(
      context, RemoteRef{LocalId::from_row(world_.account), "p-1", std::nullopt}));
  // Settles the begun attempt with a definite answer, where an abandonment leaves delivery
  // unconfirmed. The draft can therefore come back for editing below.
  QP_ASSERT_OK(sr::fail_send_sender_forbidden(context));
  EXPECT_FALSE(context.active.has_value());

  auto result = sr::load_send_result(*store_, queued->submission.operation_id);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_FALSE((*result)->ok);
  EXPECT_EQ((*result)->error, std::optional<std::string>(kSenderRefusalText));
  // Out of the Outbox, a member of its own folder again, and nothing is sent again on its own.
  const std::string id = std::to_string(draft);
  EXPECT_EQ(scalar(db_,
                   "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
                   "f.role='outbox'"),
            0);
  EXPECT_EQ(scalar(db_,
                   "SELECT count(*) FROM message_folders mf JOIN messages m ON m.id=mf.message_id WHERE "
                   "m.id=" +
                       id + " AND mf.folder_id=m.folder_id"),
            1);
  auto next = sr::claim_next_local_op(context);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, sr::ClaimOutcome::Kind::Nothing);
  auto edit = load_editable_draft(*store_, draft);
  EXPECT_TRUE(edit.has_value()) << edit.error().debug_string();
}

TEST_F(OutboundTest, DiscardOnServerAccountsWithAndWithoutAServerCopy) {
  const auto uploaded = add_draft(*store_, db_, world_, "uploaded", 1, "d-7");
  // Without a remote id there is no server copy, so this draft can go at once while the other
  // needs a queued deletion.
  const auto local_only = add_draft(*store_, db_, world_, "local only", 1, std::nullopt);
  auto stale = discard_draft(*store_, uploaded, 2);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "Draft changed in another editor; reload before discarding");

  // The second round finds the draft already marked: it gives the same account and adds no second
  // Delete row, as the count after the loop shows.
  for (int round = 0; round < 2; ++round) {
    auto marked = discard_draft(*store_, uploaded, 1);
    ASSERT_TRUE(marked.has_value()) << marked.error().debug_string();
    EXPECT_EQ(*marked, std::optional<std::int64_t>(world_.account));
  }
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM local_ops WHERE kind='\"Delete\"'"), 1);

  auto removed = discard_draft(*store_, local_only, 1);
  ASSERT_TRUE(removed.has_value()) << removed.error().debug_string();
  // An account in the result means there is server work to replay for it; an empty one means the
  // discard is already finished.
  EXPECT_FALSE(removed->has_value());
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages WHERE id=" + std::to_string(local_only)), 0);
  // Discarding it again answers as the first discard did; an id that never was a draft is not found.
  auto again = discard_draft(*store_, local_only, 1);
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  EXPECT_FALSE(again->has_value());
  auto unknown = discard_draft(*store_, local_only + 1000, 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), StoreErrorKind::NotFound);
}

TEST_F(OutboundTest, ServerDiscardOfADraftIsCompletedOrUndone) {
  const auto kept = add_draft(*store_, db_, world_, "kept", 1, "d-1");
  const auto dropped = add_draft(*store_, db_, world_, "dropped", 1, "d-2");
  // Runs one discard from marking to the server's answer. The ASSERT macros return from the lambda
  // only, which is why it returns nothing, and after a failure the test itself goes on.
  const auto complete = [&](std::int64_t draft, bool rejected) {
    auto marked = discard_draft(*store_, draft, 1);
    ASSERT_TRUE(marked.has_value()) << marked.error().debug_string();
    sr::ReplayContext context{*store_, world_.account, std::nullopt};
    auto claim = sr::claim_next_local_op(context);
    ASSERT_TRUE(claim.has_value()) << claim.error().debug_string();
    ASSERT_TRUE(context.active && context.active->discarded_draft) << claim->error_text;
    QP_ASSERT_OK(complete_permanent_deletion(context, rejected));
    EXPECT_FALSE(context.active.has_value());
  };
  // Counted before both discards. The refused one must keep its reference and the completed one
  // give its back, so the sum goes from 2 to 1.
  const auto refs = scalar(db_, "SELECT sum(refcount) FROM blobs");

  complete(kept, true);
  EXPECT_EQ(text(db_, "SELECT state||':'||last_error FROM local_ops ORDER BY id DESC LIMIT 1"),
            "failed:Server rejected permanent deletion. Local messages retained.");
  // Refused: the draft is shown and editable again.
  EXPECT_EQ(scalar(db_, "SELECT json_extract(sidecar_json,'$.discarded') IS NULL FROM messages WHERE id=" +
                            std::to_string(kept)),
            1);

  // The failed deletion of the first draft is still in the table, and this claim must pass over it
  // to reach the new one.
  complete(dropped, false);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages WHERE id=" + std::to_string(dropped)), 0);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages WHERE id=" + std::to_string(kept)), 1);
  EXPECT_EQ(scalar(db_, "SELECT sum(refcount) FROM blobs"), refs - 1);
  expect_totals_match_recount(db_, world_.account);
}

// Built without the fixture, because `OutboundStoreTest` sets up an IMAP account and this needs a
// local one.
TEST(OutboundLocalFolders, DraftIsDiscardedAtOnce) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store.has_value());
  Database db = open_prepared(store->database_path());
  auto world = make_world(db, "local");
  // The row has a remote id, yet the discard leaves no open deletion behind: the account kind
  // decides, not the id.
  const auto draft = add_draft(*store, db, world, "local draft", 3, "local-9");
  auto discarded = discard_draft(*store, draft, 3);
  ASSERT_TRUE(discarded.has_value()) << discarded.error().debug_string();
  EXPECT_FALSE(discarded->has_value());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM local_ops WHERE state<>'done'"), 0);
  EXPECT_EQ(scalar(db, "SELECT sum(refcount) FROM blobs"), 0);
}

}  // namespace
}  // namespace quillpost_store::testing

namespace quillpost_store::testing {
namespace {

TEST(StoredSendPayload, EnvelopeWithoutDeliveryReceiptReadsAsNotRequested) {
  send_replay::SendPayload payload;
  payload.draft_id = quillpost_contracts::identity::LocalId::from_row(7);
  payload.revision = 3;
  payload.envelope.request_delivery_receipt = true;
  payload.envelope.from = "me@example.org";
  payload.envelope.to = {"you@example.org"};
  payload.not_before = 12;
  const std::string written = payload.serialize();
  auto read = send_replay::SendPayload::deserialize(written);
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  EXPECT_EQ(*read, payload);

  // The member is cut out with its trailing comma, so the rest stays valid JSON. The assertion
  // before the cut matters, as erase throws when given npos.
  const std::string member = "\"request_delivery_receipt\":true,";
  const auto at = written.find(member);
  ASSERT_NE(at, std::string::npos);
  std::string older = written;
  older.erase(at, member.size());
  auto old_read = send_replay::SendPayload::deserialize(older);
  ASSERT_TRUE(old_read.has_value()) << old_read.error().debug_string();
  auto expected = payload;
  expected.envelope.request_delivery_receipt = false;
  EXPECT_EQ(*old_read, expected);

  // The envelope's addresses stay required, and the payload stays strict.
  std::string without_to = written;
  // Here the comma in front is removed with the member, which again leaves valid JSON; the refusal
  // is for the missing recipients, not for broken syntax.
  without_to.erase(without_to.find(",\"to\":[\"you@example.org\"]"),
                   std::string(",\"to\":[\"you@example.org\"]").size());
  EXPECT_FALSE(send_replay::SendPayload::deserialize(without_to).has_value());
  std::string unknown = written;
  // Position 1 is just behind the opening brace, so the unknown member lands at the top level of
  // the payload.
  unknown.insert(1, "\"extra\":1,");
  EXPECT_FALSE(send_replay::SendPayload::deserialize(unknown).has_value());
  std::string twice = written;
  // The search text is 12 characters long, so adding 12 puts the new members just inside the
  // envelope's brace. Both have the same name, which makes this a repeated member one level down.
  twice.insert(twice.find("\"envelope\":{") + 12, "\"x\":1,\"x\":2,");
  EXPECT_FALSE(send_replay::SendPayload::deserialize(twice).has_value()) << twice;
}

// The progress object holds a receipt only when confirmed. Sends queued before carry a receipt of null
// in the other states: they are still read.
TEST(StoredSendPayload, ProgressCarriesAReceiptOnlyWhenConfirmed) {
  send_replay::SendPayload payload;
  payload.draft_id = quillpost_contracts::identity::LocalId::from_row(7);
  payload.revision = 3;
  payload.envelope.from = "me@example.org";
  payload.envelope.to = {"you@example.org"};
  // Only the confirmed text has a receipt, and an empty receipt is still written as an object with
  // two nulls, not as null.
  const std::pair<send_replay::SendProgress, std::string> written[] = {
      {send_replay::SendProgress::preparing(), R"("progress":{"state":"preparing"})"},
      {send_replay::SendProgress::submitting(), R"("progress":{"state":"submitting"})"},
      {send_replay::SendProgress::confirmed({}),
       R"("progress":{"state":"confirmed","receipt":{"message_id":null,"remote":null}})"},
  };
  for (const auto& [progress, text] : written) {
    SCOPED_TRACE(text);
    payload.progress = progress;
    const std::string json = payload.serialize();
    EXPECT_NE(json.find(text), std::string::npos) << json;
    auto read = send_replay::SendPayload::deserialize(json);
    ASSERT_TRUE(read.has_value()) << read.error().debug_string();
    EXPECT_EQ(read->progress, progress);
  }
  // The loop leaves the payload confirmed, so it is set back: the cases replace the preparing
  // text, and `replace` would throw if the search found nothing.
  payload.progress = send_replay::SendProgress::preparing();
  std::string json = payload.serialize();
  const std::string plain = R"("progress":{"state":"preparing"})";
  // An unknown member such as "note" is accepted inside progress, though one at the top level of
  // the payload is refused. Member order does not matter, and a null receipt is read when
  // preparing but not when confirmed.
  const struct {
    const char* progress;
    bool read;
  } cases[] = {
      {R"("progress":{"state":"preparing","receipt":null})", true},
      {R"("progress":{"state":"confirmed","receipt":null})", false},
      {R"("progress":{"receipt":{"message_id":"<a@b>","remote":null},"state":"confirmed"})", true},
      {R"("progress":{"state":"submitting","note":1})", true},
      // A member given twice is refused at every level, a member the record does not know included.
      {R"("progress":{"state":"submitting","note":1,"note":2})", false},
      {R"("progress":{"state":"confirmed","receipt":{"message_id":null,"x":1,"x":2}})", false},
      {R"("progress":{"state":"confirmed","receipt":{"message_id":"<a@b>","message_id":"<c@d>"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    std::string changed = json;
    changed.replace(changed.find(plain), plain.size(), c.progress);
    EXPECT_EQ(send_replay::SendPayload::deserialize(changed).has_value(), c.read);
  }
}

}  // namespace
}  // namespace quillpost_store::testing
