// Sending saved drafts: the recorded send, its message and envelope parsed back, repeated and
// conflicting requests, and the checks before anything is recorded.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/compose/discard.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/mail/compose/send.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::testing {
namespace {

using compose::Draft;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::Address;
using quillpost_contracts::model::FolderRole;
namespace send = compose::send;

// Gives each test an account with Inbox, Drafts and Sent folders. A typical test saves a draft
// with saved(), queues it with send_now() and counts the recorded operations with sends(). The
// Sent folder matters: without one, sending is refused before anything is recorded.
class SendTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    add_folders(account,
                {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}, {"Sent", FolderRole::Sent}});
  }

  // Saves a draft for the given account row and returns it as the store handed it back, with its
  // id and revision. If the save fails, the test is marked failed and the plain draft is returned,
  // to which no id was assigned here.
  Draft saved(std::int64_t in_account, const std::string& email, std::function<void(Draft&)> change = {}) {
    Draft d;
    d.account_id = LocalId::from_row(in_account);
    d.identity_email = email;
    d.to = {Address{std::string("Bo"), "bo@example.org"}};
    // The first Cc differs from the To address only in the case of its local part, and the second
    // has an upper-case domain. The envelope check relies on both: addresses are kept as typed,
    // and bo and BO count as two recipients.
    d.cc = {Address{std::nullopt, "BO@example.org"}, Address{std::nullopt, "cy@EXAMPLE.org"}};
    d.bcc = {Address{std::nullopt, "hidden@example.org"}};
    d.subject = "Send me";
    d.text = "Body";
    // The change runs after the defaults are filled in, so a test can clear or replace any of them
    // before the save.
    if (change) change(d);
    auto s = run(compose::save_draft(core(), d));
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : d;
  }

  // Needs a draft that has been saved, because its id is dereferenced. Only the id is passed on,
  // so edits made to the local Draft object have no effect on what is sent. Leaving out the time
  // asks for a send without one.
  std::expected<send::QueuedSend, CoreError> send_now(const Draft& d,
                                                      std::optional<quillpost_contracts::DateTime> at = {}) {
    return run(send::send_draft(core(), *d.id, send::SendOptions{at}));
  }

  // Counts send operations in every state. A failed send still counts, so a failure followed by a
  // new send gives 2.
  std::int64_t sends() { return query_int("SELECT count(*) FROM local_ops WHERE kind LIKE '%Send%'"); }

  std::int64_t account = 0;
};

TEST_F(SendTest, RecordsOneSendWithItsEnvelopeAndMessage) {
  const Draft draft = saved(account, "me@example.org");
  // Drops sync requests left by the setup and the save, so that a request found further down must
  // come from the send itself.
  scheduler->clear();
  auto queued = send_now(draft);
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(*queued, (send::QueuedSend{LocalId::from_row(account), true}));
  EXPECT_EQ(sends(), 1);
  EXPECT_FALSE(scheduler->requests().empty());

  // The result has two layers: the read can fail, or it can succeed and find no submission for
  // this draft. Both are checked before the payload is used.
  auto recorded = quillpost_store::send_replay::load_submission_in_read_tx(core().store(), draft.id->value());
  ASSERT_TRUE(recorded && *recorded);
  const auto& payload = (*recorded)->payload;
  EXPECT_EQ(payload.envelope.from, "me@example.org");
  // To, Cc and Bcc in that order, each address once.
  EXPECT_EQ(payload.envelope.to, (std::vector<std::string>{"bo@example.org", "BO@example.org",
                                                           "cy@EXAMPLE.org", "hidden@example.org"}));
  // The payload remembers which revision of the draft it was built from.
  EXPECT_EQ(payload.revision, *draft.revision);
  // The message itself is stored as a blob and only referred to by the payload. Parsing it back
  // checks the bytes that were stored rather than the draft fields they came from.
  auto bytes = quillpost_store::blobs::read_blob(core().store(), payload.blob_ref);
  ASSERT_TRUE(bytes);
  auto parsed = quillpost_mime::parse_message(std::string(bytes->begin(), bytes->end()), {}, {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message.subject, "Send me");
  // The hidden recipient is in the envelope, so it still gets the message, but must not show in
  // the message, where every other recipient could read it. The parsed list and the raw header are
  // checked separately.
  EXPECT_TRUE(parsed->message.bcc.empty());
  EXPECT_EQ(quillpost_mime::header_text(*parsed, "Bcc"), "");

  // Asking again records nothing new; the draft can no longer be saved while the send waits.
  auto again = send_now(draft);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->needs_sync);
  EXPECT_EQ(sends(), 1);
  // The draft still carries its current revision, so this Conflict comes from the waiting send and
  // not from a stale edit.
  auto edit = run(compose::save_draft(core(), draft));
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().code.name(), "Conflict");
}

TEST_F(SendTest, SendTimesAreWholeSecondsAndMustMatch) {
  const Draft draft = saved(account, "me@example.org");
  // A quarter of a second past the full second, to show which way a fraction is rounded.
  const quillpost_contracts::DateTime nine{1'900'000'000, 250'000'000};
  auto queued = send_now(draft, nine);
  ASSERT_TRUE(queued) << queued.error().message;
  auto recorded = quillpost_store::send_replay::load_submission_in_read_tx(core().store(), draft.id->value());
  ASSERT_TRUE(recorded && *recorded);
  // The fraction is rounded up: 1'900'000'000.25 becomes 1'900'000'001, so the message does not
  // leave before the requested time.
  EXPECT_EQ((*recorded)->payload.not_before, 1'900'000'001);
  // 1'900'000'000.9 also rounds up to 1'900'000'001. It equals the recorded time and is accepted
  // as a repeat of the same send.
  EXPECT_TRUE(send_now(draft, quillpost_contracts::DateTime{1'900'000'000, 900'000'000}));
  // Neither no time at all nor a time half an hour later matches the recorded second, so both are
  // conflicts rather than a silent reschedule.
  for (const auto& other :
       {std::optional<quillpost_contracts::DateTime>(),
        std::optional<quillpost_contracts::DateTime>(quillpost_contracts::DateTime{1'900'001'800, 0})}) {
    auto refused = send_now(draft, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              core_error("Conflict", "A different send is already recorded for this draft", false));
  }
  // The accepted repeat and the two refusals added no second operation.
  EXPECT_EQ(sends(), 1);
}

TEST_F(SendTest, ChecksBeforeAnythingIsRecorded) {
  const Draft draft = saved(account, "me@example.org");
  // Passes a revision one above the saved one, standing for an approval given to a different state
  // of the draft. Such a send must not go out with content nobody approved.
  auto stale = run(send::queue_approved_send(core(), *draft.id, *draft.revision + 1, std::nullopt));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), core_error("Conflict", "The approved draft revision changed", false));

  // Saving without recipients is allowed; only sending asks for one.
  const Draft nobody = saved(account, "me@example.org", [](Draft& d) {
    d.to.clear();
    d.cc.clear();
    d.bcc.clear();
  });
  auto empty = send_now(nobody);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            protocol_error("Invalid data or provider response: Add at least one recipient before sending"));

  const auto gmail = add_account("g@gmail.example", AccountKind::Gmail);
  add_folders(gmail,
              {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}, {"Sent", FolderRole::Sent}});
  // The option is stored without complaint, and the refusal comes only when the Gmail account is
  // asked to send.
  const Draft receipt =
      saved(gmail, "g@gmail.example", [](Draft& d) { d.options.request_delivery_receipt = true; });
  auto refused = send_now(receipt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      core_error(
          "Unsupported",
          "Not supported: Gmail cannot request delivery receipts. Turn off the delivery receipt request "
          "before sending.",
          false));

  // This account has no folder with the Sent role, which is a precondition for recording a send.
  const auto unsent = add_account("nosent@example.org");
  add_folders(unsent, {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}});
  auto no_sent = send_now(saved(unsent, "nosent@example.org"));
  ASSERT_FALSE(no_sent);
  EXPECT_EQ(no_sent.error(), protocol_error("Synchronize this account's Sent folder before sending"));
  // One count covers all four refusals above, across the three accounts.
  EXPECT_EQ(sends(), 0);

  // A refused send leaves the draft editable.
  Draft fixed = nobody;
  // Starts from the draft refused for lack of recipients. Its revision must still be current,
  // since a save with an outdated one is refused.
  fixed.to = {Address{std::nullopt, "late@example.org"}};
  auto resaved = run(compose::save_draft(core(), fixed));
  ASSERT_TRUE(resaved) << resaved.error().message;
  EXPECT_TRUE(send_now(*resaved));
}

// A recipient typed malformed stays in the saved draft and stops the send, by name; it is never left out
// while the others are sent to.
TEST_F(SendTest, AMalformedRecipientIsKeptAndRefusedByName) {
  // Two at signs in a row, two at signs apart, an empty local part and an empty domain.
  for (const std::string bad : {"dave@@example.test", "a@b@c", "@example.test", "dave@"}) {
    // Pointers to members let the same checks run on To, Cc and Bcc, which makes twelve drafts
    // with the four addresses.
    for (auto field : {&Draft::to, &Draft::cc, &Draft::bcc}) {
      const Draft draft = saved(account, "me@example.org", [&](Draft& d) {
        // A valid recipient is always present, so the refusal cannot be the one for a draft
        // without recipients.
        d.to = {Address{std::nullopt, "erin@example.test"}};
        d.cc.clear();
        d.bcc.clear();
        (d.*field).push_back(Address{std::nullopt, bad});
      });
      ASSERT_TRUE(draft.id);
      std::vector<Address> typed{{std::nullopt, bad}};
      // In To the malformed address follows the valid one; Cc and Bcc were cleared and hold only
      // the malformed one.
      if (field == &Draft::to) typed.insert(typed.begin(), {std::nullopt, "erin@example.test"});
      // The draft as saved, and as opened again, holds what was typed.
      EXPECT_EQ(draft.*field, typed) << bad;
      auto reopened = compose::open_saved_draft(core().store(), *draft.id);
      ASSERT_TRUE(reopened) << reopened.error().message;
      EXPECT_EQ((*reopened).*field, typed) << bad;
      auto refused = send_now(draft);
      ASSERT_FALSE(refused) << bad;
      EXPECT_EQ(refused.error(),
                protocol_error("Invalid data or provider response: Enter a valid ASCII mailbox address; "
                               "international domains need their ASCII form"))
          << bad;
    }
  }
  EXPECT_EQ(sends(), 0);
}

}  // namespace
}  // namespace quillpost_core::testing

namespace quillpost_core::testing {
namespace {

TEST_F(SendTest, DraftsOfServerAccountsCanBeDiscarded) {
  const Draft draft = saved(account, "me@example.org");
  // Revision 0 stands for a draft that was never saved and is refused even though the id exists.
  auto unsaved = run(compose::discard_draft(core(), *draft.id, 0));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), protocol_error("Choose a saved draft to discard"));
  // The copy keeps the id and revision, so saving it updates the same draft and leaves the
  // revision held by the first object out of date.
  Draft newer = draft;
  newer.subject = "changed";
  auto second = run(compose::save_draft(core(), newer));
  ASSERT_TRUE(second);
  auto stale = run(compose::discard_draft(core(), *draft.id, *draft.revision));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(),
            core_error("Conflict", "Draft changed in another editor; reload before discarding", false));
  // An IMAP draft is discarded like the drafts of every other account that composes.
  auto discarded = run(compose::discard_draft(core(), *second->id, *second->revision));
  ASSERT_TRUE(discarded) << discarded.error().message;
  // Repeating a discard with the same id and revision succeeds, so a caller may safely ask twice.
  auto again = run(compose::discard_draft(core(), *second->id, *second->revision));
  EXPECT_TRUE(again) << again.error().message;
  // An id that no draft ever had is reported as NotFound, unlike one already discarded.
  auto gone = run(compose::discard_draft(core(), LocalId::from_row(987654), 1));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code.name(), "NotFound");
}

TEST_F(SendTest, QueuedDraftCannotBeDiscarded) {
  const Draft draft = saved(account, "me@example.org");
  ASSERT_TRUE(send_now(draft));
  // The id and revision are both current, so the queued send is the only reason for the refusal.
  auto refused = run(compose::discard_draft(core(), *draft.id, *draft.revision));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Draft is queued for sending or discard and cannot be edited");
}

}  // namespace
}  // namespace quillpost_core::testing

namespace quillpost_core::testing {
namespace {

TEST_F(SendTest, FailedSendLeavesTheDraftEditableOrDiscardable) {
  const Draft draft = saved(account, "me@example.org");
  ASSERT_TRUE(send_now(draft));
  // Puts the recorded send into the failed state directly in the database, since no delivery is
  // attempted here.
  exec_sql(
      "UPDATE local_ops SET state='failed',last_error='Delivery is not confirmed.' WHERE kind LIKE '%Send%'");
  auto resend = send_now(draft);
  ASSERT_FALSE(resend);
  EXPECT_EQ(resend.error().message,
            "This send failed or needs delivery reconciliation. Review Outbox before trying again.");
  // Saving it again gives it back to editing; it can then be sent anew or discarded.
  auto saved_again = run(compose::save_draft(core(), draft));
  ASSERT_TRUE(saved_again) << saved_again.error().message;
  // The save must also take the message out of the outbox folder, not just accept the new content.
  EXPECT_EQ(query_int("SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
                      "f.role='outbox' AND mf.message_id=" +
                      std::to_string(draft.id->value())),
            0);
  auto resent = send_now(*saved_again);
  ASSERT_TRUE(resent) << resent.error().message;
  // The failed operation stays on record next to the new one, hence two.
  EXPECT_EQ(sends(), 2);
}

TEST_F(SendTest, DraftOfAFailedSendCanBeDiscarded) {
  const Draft draft = saved(account, "me@example.org");
  ASSERT_TRUE(send_now(draft));
  exec_sql("UPDATE local_ops SET state='failed' WHERE kind LIKE '%Send%'");
  // No save is needed first: a failed send, unlike a waiting one, does not block discarding.
  auto discarded = run(compose::discard_draft(core(), *draft.id, *draft.revision));
  EXPECT_TRUE(discarded) << discarded.error().message;
}

// A draft with no copy on the server and no upload queued goes at once; discarding it again still
// answers no value, as for one whose server copy is deleted later.
TEST_F(SendTest, DiscardingADraftTwiceSucceedsBothTimes) {
  const Draft draft = saved(account, "me@example.org");
  // Removes the upload that the save queued, leaving a purely local draft whose row can be deleted
  // at once.
  exec_sql("DELETE FROM local_ops WHERE kind LIKE '%Draft%'");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto discarded = run(compose::discard_draft(core(), *draft.id, *draft.revision));
    EXPECT_TRUE(discarded) << discarded.error().message;
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE id=" + std::to_string(draft.id->value())), 0);
  auto unknown = run(compose::discard_draft(core(), LocalId::from_row(999999), 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), core_error("NotFound", "Item not found", false));
}

TEST_F(SendTest, ARefusedSaveOrDiscardLeavesAFailedSendInTheOutbox) {
  const Draft draft = saved(account, "me@example.org");
  ASSERT_TRUE(send_now(draft));
  exec_sql("UPDATE local_ops SET state='failed' WHERE kind LIKE '%Send%'");
  // Yields 1 only while the message is in the outbox folder and its sidecar still holds the
  // submission. Losing either one gives 0, so a half-done release is noticed too.
  const std::string in_outbox =
      "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE f.role='outbox' "
      "AND mf.message_id=" +
      std::to_string(draft.id->value()) +
      " AND EXISTS(SELECT 1 FROM messages WHERE id=mf.message_id AND json_extract(sidecar_json,"
      "'$.submission') IS NOT NULL)";
  ASSERT_EQ(query_int(in_outbox), 1);
  Draft stale = draft;
  // A mismatched revision makes the save fail, although a failed send would otherwise let it
  // through.
  stale.revision = *draft.revision + 1;
  auto refused_save = run(compose::save_draft(core(), stale));
  ASSERT_FALSE(refused_save);
  EXPECT_EQ(refused_save.error().message,
            "Draft changed or belongs to another account; reopen before saving");
  auto refused_discard = run(compose::discard_draft(core(), *draft.id, *draft.revision + 1));
  ASSERT_FALSE(refused_discard);
  EXPECT_EQ(refused_discard.error().message, "Draft changed in another editor; reload before discarding");
  // Both refusals must leave no trace: the release from the outbox may not outlive a save or
  // discard that did not happen.
  EXPECT_EQ(query_int(in_outbox), 1);
}

// The counterpart of saving after a failure: the operation's state is left untouched here, so the
// send still counts as waiting and keeps its hold on the draft.
TEST_F(SendTest, PendingSendIsNotReleasedByASave) {
  const Draft draft = saved(account, "me@example.org");
  ASSERT_TRUE(send_now(draft));
  auto refused = run(compose::save_draft(core(), draft));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Draft is queued for sending or discard and cannot be edited");
}

}  // namespace
}  // namespace quillpost_core::testing
