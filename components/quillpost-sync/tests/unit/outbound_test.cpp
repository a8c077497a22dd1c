/*
 * Queues local changes in a store and replays them against a fake mail server, then compares what
 * both sides hold. The fixtures write rows to local_ops, replay() runs one pass of replay_outbound
 * over them, and the tests read the row's state, the pass's answer and the calls the fake counted.
 * The states tell the outcome: pending is not yet due or not yet taken up, inflight is left for
 * another pass, done and failed are settled and not replayed again. Failures are put in the fake
 * before the pass that should meet them, and one that is not met stays there until it is cleared.
 * Sends add a progress value to the payload, which decides whether a later pass may still submit.
 */
#include <cstring>
#include <string>
#include <vector>

#include "../../../quillpost-store/tests/outbound/outbound_fixture.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/contact_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/schema_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_sync/collaboration/collection_sync.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "quillpost_sync/outbound/replay_outbound.hpp"
#include "quillpost_sync/send/send_queued.hpp"
#include "quillpost_vcard/vcard.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

using qc::identity::RemoteRef;
using qc::model::FolderRole;
using qc::provider::ProviderError;

// Gives the derived fixtures an account whose folders and one Inbox message exist both on the fake
// server and in the store, so that a queued change has something to refer to on either side.
class OutboundTest : public SyncTest {
 protected:
  // The base set-up runs first because fake_, the account and the store are used right after it.
  // The sync comes last: it copies the folders and the message into the store, where later queries
  // look them up by role or remote id.
  void SetUp() override {
    SyncTest::SetUp();
    inbox_ = fake_->add_folder("INBOX", FolderRole::Inbox);
    drafts_ = fake_->add_folder("Drafts", FolderRole::Drafts);
    sent_ = fake_->add_folder("Sent", FolderRole::Sent);
    qc::support::RemoteMessage header;
    header.subject = "hello";
    message_ = fake_->add_message(inbox_, raw_message("hello"), header);
    auto synced = run(mail::sync_account_mail(env(), store(), account_, fake_, &status_));
    // The streamed text is evaluated only when the check fails, so error() is never called on a
    // result that holds a value.
    ASSERT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
  }

  // Runs a single pass. The answer counts the operations the pass completed, or holds the error or
  // notice it ended with; a pass that sets an operation aside therefore answers an error although
  // the operation is settled.
  std::expected<std::uint32_t, SyncError> replay(std::uint32_t batch = 20) {
    return run(outbound::replay_outbound(env(), store(), account_, fake_, batch));
  }

  // Writes the operation straight into local_ops, so the stored message keeps its old flags and
  // only the queue asks for the change. Answers the operation's id, or 0 when the insert failed.
  std::int64_t queue_flag_change(qc::support::FlagsPatch patch) {
    qs::FlagPayload payload;
    payload.messages = {message_};
    payload.patch = patch;
    std::int64_t id = 0;
    auto done = qs::run_write_transaction(store(), [&](qs::Database& db, qs::PendingChanges&) {
      auto inserted = qs::insert_local_op_json(db, account_, qc::model::LocalOpKind::SetFlags,
                                               qs::write_flag_payload(payload));
      // The insert's own result is returned from the transaction, so that a failure shows up in
      // the check on done below and not just as an id of 0.
      if (inserted) id = *inserted;
      return inserted;
    });
    // An EXPECT and not an ASSERT, because a fatal check returns without a value and so cannot
    // stand in a function that answers one.
    EXPECT_TRUE(done.has_value()) << done.error().debug_string();
    return id;
  }
  // The query helper binds the account id as ?1, which is why the query names the account although
  // the operation id alone is enough to find the row.
  std::string op_state(std::int64_t id) {
    return text("SELECT state FROM local_ops WHERE id=" + std::to_string(id) + " AND account_id=?1");
  }

  // References as the fake server gave them out, not ids of rows in the store.
  RemoteRef inbox_, drafts_, sent_, message_;
};

// The values are the neighbours of the accepted range of 1 to 100: 0 and 101 are refused, 1 and
// 100 are taken. The queue is empty, so the refusal cannot come from an operation and the accepted
// sizes answer 0.
TEST_F(OutboundTest, BatchSizeIsCheckedBeforeAnyWork) {
  for (std::uint32_t bad : {0u, 101u}) {
    auto r = replay(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SyncError::store(qs::StoreError::invalid("Invalid outbound batch size")));
  }
  EXPECT_EQ(replay(1), 0u) << "nothing to replay";
  EXPECT_EQ(replay(100), 0u);
}

TEST_F(OutboundTest, AFlagChangeReachesTheServer) {
  // The first two fields of the patch are the ones read back below as seen and flagged; the
  // remaining five are left empty.
  const auto op = queue_flag_change(qc::support::FlagsPatch{true, true, {}, {}, {}, {}, {}});
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(op_state(op), "done");
  auto header = fake_->message(message_);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->flags.seen);
  EXPECT_TRUE(header->flags.flagged);
}

// A message the server no longer has cannot be changed by trying again, so the first refusal
// settles the operation as failed and the pass answers a notice for the user instead of the
// provider's error.
TEST_F(OutboundTest, AMissingMessageSettlesTheChangeWithANotice) {
  const auto op = queue_flag_change(qc::support::FlagsPatch{true, {}, {}, {}, {}, {}, {}});
  fake_->fail_next("set_flags", ProviderError::not_found());
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(std::string(outbound::kFlagMissingText)));
  EXPECT_EQ(op_state(op), "failed");
}

// The older change is replayed first and its failure ends the pass, so the newer one has to wait.
// Were the limit 5, passes 1 to 4 would answer the server's error and leave the change inflight,
// pass 5 would set it aside, and pass 6 would reach the next one.
TEST_F(OutboundTest, AChangeThatKeepsFailingIsSetAsideAndTheNextOneGoesThrough) {
  const auto stuck = queue_flag_change(qc::support::FlagsPatch{{}, true, {}, {}, {}, {}, {}});
  const auto next = queue_flag_change(qc::support::FlagsPatch{true, {}, {}, {}, {}, {}, {}});
  // One failure for each attempt the stuck change is allowed, and none beyond that, so the change
  // queued after it meets a working server.
  for (std::uint32_t i = 0; i < outbound::kMaxReplayAttempts; ++i) {
    fake_->fail_next("set_flags", ProviderError::protocol("refused"));
  }
  for (std::uint32_t i = 1; i < outbound::kMaxReplayAttempts; ++i) {
    auto r = replay();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Protocol)) << "attempt " << i;
    EXPECT_EQ(op_state(stuck), "inflight");
  }
  // This is the last allowed attempt. No failure is set for list_folders here, so the server
  // proves to be reachable and the fault is put down to the change itself.
  auto parked = replay();
  ASSERT_FALSE(parked.has_value());
  EXPECT_EQ(parked.error(), SyncError::notice(std::string(outbound::kSetAsideText)));
  EXPECT_EQ(op_state(stuck), "failed");
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(op_state(next), "done");
}

// The counterpart of the test above: the same number of failures does not set a change aside while
// the server answers nothing at all. Two passes beyond the limit show that the question is put
// again on each of them.
TEST_F(OutboundTest, AnOutageIsNotMistakenForAFailingChange) {
  const auto op = queue_flag_change(qc::support::FlagsPatch{true, {}, {}, {}, {}, {}, {}});
  // The calls counted so far belong to the set-up; without this the count of list_folders below
  // would not start at zero.
  fake_->clear_calls();
  for (std::uint32_t attempt = 1; attempt <= outbound::kMaxReplayAttempts + 2; ++attempt) {
    fake_->fail_next("set_flags", ProviderError::network("down"));
    // The server is asked whether it answers at all only once the change used up its attempts.
    if (attempt >= outbound::kMaxReplayAttempts)
      fake_->fail_next("list_folders", ProviderError::network("down"));
    auto r = replay();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Network));
    // Attempts below the limit expect no probe. From the limit on, each pass adds one: the attempt
    // at the limit expects 1, the next 2 and the one after it 3.
    const std::size_t probes =
        attempt < outbound::kMaxReplayAttempts ? 0 : attempt - outbound::kMaxReplayAttempts + 1;
    EXPECT_EQ(fake_->call_count("list_folders"), probes) << "attempt " << attempt;
  }
  // Still inflight after more failures than the limit allows, because the probe failed too; the
  // first pass that gets through then completes the change.
  EXPECT_EQ(op_state(op), "inflight");
  auto r = replay();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(op_state(op), "done");
}

// Permanent deletions and folder actions, which the store hides at once and completes after the server.
class DeletionReplayTest : public OutboundTest {
 protected:
  // Finds the store's row for a server reference. The aggregate answers a row even when nothing
  // matches, and coalesce turns its NULL into 0, which no stored message has as its id; callers
  // compare against 0.
  std::int64_t local_id(const RemoteRef& r) {
    return count("SELECT coalesce(max(id),0) FROM messages WHERE account_id=?1 AND remote_id='" +
                 r.remote_id + "'");
  }
  // The highest id is the operation queued last, so this must be read right after queueing and
  // before anything else adds an operation.
  std::int64_t last_op() { return count("SELECT max(id) FROM local_ops WHERE account_id=?1"); }
  /// A new server message in the Inbox, synchronised into the store; answers its local id.
  std::int64_t synced_message(const std::string& subject, RemoteRef* remote = nullptr) {
    qc::support::RemoteMessage header;
    header.subject = subject;
    const auto added = fake_->add_message(inbox_, raw_message(subject), header);
    if (remote) *remote = added;
    auto synced = run(mail::sync_account_mail(env(), store(), account_, fake_, &status_));
    EXPECT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
    return local_id(added);
  }
  // A fatal check in here returns from this helper only; the calling test goes on with its next
  // line.
  void queue_deletion(std::int64_t id) {
    auto queued = qs::queue_permanent_deletion(store(), {id});
    ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  }
};

// The local row goes only after the server has confirmed the deletion, so one pass has to remove
// the message on both sides and settle the operation.
TEST_F(DeletionReplayTest, APermanentDeletionLeavesBothSides) {
  const auto id = local_id(message_);
  ASSERT_NE(id, 0);
  queue_deletion(id);
  const auto op = last_op();
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(op_state(op), "done");
  EXPECT_FALSE(fake_->message(message_).has_value()) << "deleted on the server";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND id=" + std::to_string(id)), 0);
}

// A message that is already gone counts as deleted. A refusal that would only be repeated settles
// the operation and gives the message back, while a conflict or an outage leaves it queued for the
// next pass.
TEST_F(DeletionReplayTest, TheServersAnswerDecidesTheDeletion) {
  struct Case {
    const char* name;
    ProviderError answer;
    std::string state;               // of the operation afterwards
    std::optional<SyncError> error;  // what the replay ends with
    bool kept;                       // the local message is still there (and visible)
  };
  // The columns are the name, the server's answer, the state afterwards, the error the pass ends
  // with and whether the local row survives. For example, not_found gives done, no error and no
  // row, just as a successful deletion does.
  const std::vector<Case> cases = {
      {"already gone", ProviderError::not_found(), "done", std::nullopt, false},
      {"not supported", ProviderError::unsupported("Permanent deletion"), "failed",
       SyncError::notice(std::string(outbound::kDeletionRejectedText)), true},
      {"not permitted", ProviderError::auth(qc::provider::AuthError::PermissionDenied), "failed",
       SyncError::notice(std::string(outbound::kDeletionRejectedText)), true},
      {"conflict on an IMAP account: tried again", ProviderError::conflict(), "inflight",
       SyncError::provider(ProviderError::conflict()), true},
      {"outage: tried again", ProviderError::network("down"), "inflight",
       SyncError::provider(ProviderError::network("down")), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case deletes a message of its own, because an earlier case may have removed the one it
    // used.
    const auto id = synced_message("case" + std::to_string(n++));
    ASSERT_NE(id, 0);
    queue_deletion(id);
    const auto op = last_op();
    fake_->fail_next("delete_messages", c.answer);
    fake_->fail_next("list_folders", ProviderError::network("down"));
    auto r = replay();
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
    }
    EXPECT_EQ(op_state(op), c.state);
    // A queued deletion hides its row through pending_purge and leaves the row in place. Present
    // and visible are therefore counted apart: an operation still inflight keeps its row, and a
    // failed one must also have the mark cleared.
    const auto visible =
        count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND id=" +
              std::to_string(id));
    const auto present =
        count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND id=" + std::to_string(id));
    EXPECT_EQ(present, c.kept ? 1 : 0);
    if (c.state == "failed") {
      EXPECT_EQ(visible, 1) << "a refused deletion shows the message again";
    }
    // Drops whatever the replay did not use, such as the failure set for list_folders. Left in
    // place, it would hit the second replay below or the sync of the next case.
    fake_->clear_failures();
    // The operation has to be settled before the next case starts. Left inflight, it would be
    // replayed along with the next deletion and could use up the failure meant for that one.
    if (c.state == "inflight") {
      // Left for a later pass, which settles it.
      auto again = replay();
      ASSERT_TRUE(again.has_value()) << actor::describe_sync_error(again.error());
      EXPECT_EQ(op_state(op), "done");
    }
  }
}

TEST_F(DeletionReplayTest, ARefusedFolderActionRestoresTheViewAndIsNotRetried) {
  // The fake, like the IMAP provider, offers neither recursive emptying nor permanent folder deletion.
  const auto trash = fake_->add_folder("Trash", FolderRole::Trash);
  qc::support::RemoteMessage header;
  header.subject = "binned";
  const auto binned = fake_->add_message(trash, raw_message("binned"), header);
  // The sync of the set-up ran before Trash existed; this one brings the folder and its message
  // into the store, where the role lookup below needs them.
  auto synced = run(mail::sync_account_mail(env(), store(), account_, fake_, &status_));
  ASSERT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
  const auto trash_id = count("SELECT id FROM folders WHERE account_id=?1 AND role='trash'");
  auto queued =
      qs::trash::queue_recursive_folder_deletion(store(), trash_id, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  EXPECT_EQ(queued->hidden_messages, 1u);
  const auto op = last_op();
  // The row still exists but carries pending_purge, so the same query answers 0 while the action
  // is queued and 1 once it was refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND id=" +
                  std::to_string(local_id(binned))),
            0)
      << "hidden while queued";

  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(std::string(outbound::kFolderActionRejectedText)));
  EXPECT_EQ(op_state(op), "failed");
  // The text stored with the operation comes from the store's own constant, apart from the notice
  // that the pass answers.
  EXPECT_EQ(text("SELECT last_error FROM local_ops WHERE account_id=?1 AND id=" + std::to_string(op)),
            qs::trash::kFolderActionRejectedText);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND id=" +
                  std::to_string(local_id(binned))),
            1)
      << "shown again";
  // The refusal changed nothing on the server either, so the view shown again matches what is
  // there.
  EXPECT_EQ(fake_->messages_in(trash).size(), 1u);
  auto again = replay();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u) << "settled, not tried again";
}

// Sends, with a managed draft written the way the draft writer leaves it.
class SendTest : public OutboundTest {
 protected:
  // Opens a second connection to the store's database file for the rows the tests write directly.
  // The base set-up must have synchronised the folders before, since the Drafts and Sent ids are
  // looked up by role. The draft is stored with the same bytes that mime_ holds, because
  // send_request is given both.
  void SetUp() override {
    OutboundTest::SetUp();
    db_ = qs::testing::open_prepared(store().database_path());
    const auto a = std::to_string(account_);
    qs::testing::exec(db_, "INSERT INTO identities(account_id,name,email,is_default) VALUES(" + a +
                               ",'Me','me@example.org',1)");
    world_.account = account_;
    world_.drafts = count("SELECT id FROM folders WHERE account_id=?1 AND role='drafts'");
    world_.sent = count("SELECT id FROM folders WHERE account_id=?1 AND role='sent'");
    const std::string body = raw_message("outgoing");
    mime_.assign(body.begin(), body.end());
    draft_ = qs::testing::add_draft(*store_, db_, world_, body, 1, "d-1");
  }

  // Queues the current draft_ with the current mime_, so a test that wants another message has to
  // replace both first. Without a time the send is due at once. Answers 0 when the store refuses
  // the submission, since the check above does not end the function.
  std::int64_t queue_send(std::optional<qc::DateTime> not_before = std::nullopt) {
    auto request = qs::testing::send_request(draft_, mime_);
    request.not_before = not_before;
    auto queued = qs::store_prepared_submission(store(), request);
    EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
    return queued ? queued->submission.operation_id : 0;
  }

  qs::Database db_;
  qs::testing::OutboundWorld world_;
  std::vector<std::uint8_t> mime_;
  std::int64_t draft_ = 0;
};

// Follows one send to its end: a single submission, the local message moved to Sent, one copy in
// the server's Sent and none in its Drafts. The second replay finds the operation done and must
// not reach the server again.
TEST_F(SendTest, AQueuedSendIsSubmittedOnceAndLandsInSent) {
  const auto op = queue_send();
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  ASSERT_EQ(fake_->sent().size(), 1u);
  EXPECT_EQ(fake_->sent()[0].envelope.to, std::vector<std::string>{"you@example.org"});
  EXPECT_EQ(op_state(op), "done");
  EXPECT_EQ(count("SELECT folder_id FROM messages WHERE id=" + std::to_string(draft_) + " AND account_id=?1"),
            world_.sent);
  // The server keeps the copy in Sent, and the draft the message was prepared from is gone from Drafts.
  EXPECT_EQ(fake_->messages_in(sent_).size(), 1u);
  EXPECT_TRUE(fake_->messages_in(drafts_).empty()) << "the sent message stays behind as a server draft";
  ASSERT_TRUE(replay().has_value());
  EXPECT_EQ(fake_->sent().size(), 1u) << "never submitted twice";
}

// The address has 74 characters, so even the short property name in "FN:" brings its line to 77,
// above the 75 that a vCard line should not exceed without its line break. The writer has to fold
// it, and the parser has to join it again without a change.
TEST_F(SendTest, ARecipientCollectedFromASendGetsAWellFormedCard) {
  qs::testing::exec(db_,
                    "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) "
                    "VALUES('local','Local Folders','','#000','{}',0)");
  // No display name: the address names the contact, and its lines are longer than a card line may be.
  const std::string address = "a.recipient.with.a.rather.long.address.for.folding@departments.example.org";
  auto request = qs::testing::send_request(draft_, mime_);
  request.envelope.to = {address};
  ASSERT_TRUE(qs::store_prepared_submission(store(), request).has_value());
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());

  auto hash = qs::testing::raw_sql(db_).query_value<std::vector<std::uint8_t>>(
      "SELECT vcard_blob_hash FROM contacts WHERE uid LIKE 'recipient-%'");
  // The length is checked before the copy below, which does not itself check how much room the
  // fingerprint has.
  ASSERT_TRUE(hash.has_value() && hash->size() == 32);
  qc::identity::Fingerprint f;
  std::copy(hash->begin(), hash->end(), f.bytes.begin());
  auto bytes = qs::blobs::read_blob(store(), f);
  ASSERT_TRUE(bytes.has_value());
  const std::string card(bytes->begin(), bytes->end());
  // Walks the card line by line. The length end - at leaves out the line break, and the step of 2
  // skips it; a last line without its CRLF fails the find and so the test.
  for (std::size_t at = 0; at < card.size();) {
    const auto end = card.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << card;
    EXPECT_LE(end - at, 75u) << "an unfolded line: " << card.substr(at, end - at);
    at = end + 2;
  }
  auto parsed = quillpost_vcard::parse_vcard(card);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->display_name, address);
  EXPECT_EQ(parsed->emails, (std::vector<qc::model::Labelled>{{"", address}}));
}

// The upload of the draft comes before the submission is recorded, so a failure there leaves the
// progress at preparing. Nothing can have been sent in that state, which is why the next pass may
// start over and submit.
TEST_F(SendTest, AnUploadThatFailedIsTriedAgainAndTheMessageSubmittedOnce) {
  const auto op = queue_send();
  fake_->fail_next("save_draft", ProviderError::network("connection reset"));
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Network));
  EXPECT_EQ(text("SELECT json_extract(payload_json,'$.progress.state') FROM local_ops WHERE id=" +
                 std::to_string(op) + " AND account_id=?1"),
            "preparing");
  EXPECT_EQ(fake_->call_count("send_message"), 0u);
  auto again = replay();
  ASSERT_TRUE(again.has_value()) << actor::describe_sync_error(again.error());
  EXPECT_EQ(fake_->call_count("send_message"), 1u);
  EXPECT_EQ(op_state(op), "done");
}

// Once the attempt is recorded, every failure of the submission but a refused sender leaves the outcome
// to the user: the send is closed as not confirmed and never submitted again, a refusal of the envelope
// before the data, a server that could not be reached and a refused sign-in included, so that nothing of
// the account waits behind it.
TEST_F(SendTest, EveryFailedSubmissionButARefusedSenderIsNotConfirmedAndNotRepeated) {
  using qc::provider::Transmission;
  // The kind of error and how far the transmission is said to have got vary on purpose, while the
  // expected result is the same for every row.
  const std::pair<const char*, ProviderError> cases[] = {
      {"connection lost while the envelope was given",
       ProviderError::protocol("SMTP submission status is unknown; check Sent before retrying")
           .with_transmission(Transmission::None)},
      {"recipient refused",
       ProviderError::protocol("SMTP submission status is unknown; check Sent before retrying")
           .with_transmission(Transmission::None)},
      {"sign-in refused", ProviderError::auth(qc::provider::AuthError::SignInRequired)},
      {"answer lost after the data",
       ProviderError::protocol("unknown").with_transmission(Transmission::Started)},
      {"connection reset during DATA", ProviderError::network("reset")},
      {"server not reached",
       ProviderError::network("Mail server could not be reached").with_transmission(Transmission::None)},
      {"password refused before anything was sent",
       ProviderError::auth(qc::provider::AuthError::SignInRequired).with_transmission(Transmission::None)},
      {"TLS set-up failed", ProviderError::tls("handshake").with_transmission(Transmission::None)},
      {"server too busy",
       ProviderError::throttled({qc::Duration{30, 0}, std::nullopt}).with_transmission(Transmission::None)},
  };
  int n = 0;
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    // The fake counts calls across all the cases, so each case compares with the count at its own
    // start.
    const auto before = fake_->call_count("send_message");
    // Each case sends a draft of its own.
    if (n > 0) {
      // The number keeps the drafts apart: the first case uses the draft of the set-up, and the
      // second gets the body "outgoing 1" and the server name "d-2". mime_ is replaced together
      // with the draft, because queue_send reads both.
      const std::string body = raw_message("outgoing " + std::to_string(n));
      mime_.assign(body.begin(), body.end());
      draft_ = qs::testing::add_draft(*store_, db_, world_, body, 1, "d-" + std::to_string(n + 1));
    }
    ++n;
    const auto op = queue_send();
    fake_->fail_next("send_message", error);
    auto r = replay();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SyncError::notice(qs::send_replay::kUnconfirmedDeliveryText));
    EXPECT_EQ(op_state(op), "failed");
    // The failure was used up by the first pass, so a second submission would succeed and be
    // counted; the count of before + 1 shows that there was none.
    ASSERT_TRUE(replay().has_value());
    EXPECT_EQ(fake_->call_count("send_message"), before + 1) << "never submitted again";
  }
}

// Breaks the replay off between the server's acceptance and the storing of its receipt. The store
// then knows only that an attempt was begun, so the next pass closes the send as unconfirmed
// although the server took it; repeating it could deliver the message twice.
TEST_F(SendTest, AStopBeforeTheReceiptIsStoredLeavesTheSendUnconfirmed) {
  // A type of its own, so that the expected exception cannot be confused with one thrown by the
  // code under test.
  struct Stopped {};
  const auto op = queue_send();
  SyncEnvironment stopping = env();
  stopping.step_hook = [](std::string_view step) {
    if (step == "server accepted") throw Stopped{};
  };
  EXPECT_THROW(run(outbound::replay_outbound(stopping, store(), account_, fake_, 20)), Stopped);
  // The progress was written before the message was handed over and survives the break. Where
  // preparing would allow a new attempt, submitting forbids it.
  EXPECT_EQ(text("SELECT json_extract(payload_json,'$.progress.state') FROM local_ops WHERE id=" +
                 std::to_string(op) + " AND account_id=?1"),
            "submitting");
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(qs::send_replay::kUnconfirmedDeliveryText));
  EXPECT_EQ(op_state(op), "failed");
  EXPECT_EQ(fake_->call_count("send_message"), 1u);
}

TEST_F(SendTest, ADiscardedDraftLeavesTheServerAndTheStore) {
  // The draft's server copy "d-1" is already gone from the fake's server: a copy that is gone counts as
  // removed.
  auto discarded = qs::discard_draft(store(), draft_, 1);
  ASSERT_TRUE(discarded.has_value()) << discarded.error().debug_string();
  // The answer is the account whose queue now holds the removal of the server copy, which tells
  // the caller that a replay is needed.
  ASSERT_EQ(*discarded, std::optional<std::int64_t>(account_)) << "a server copy waits for the replay";
  const auto op = count("SELECT max(id) FROM local_ops WHERE account_id=?1");
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(op_state(op), "done");
  // The deletion is still asked for once; that the server has no such copy is learned from its
  // answer.
  EXPECT_EQ(fake_->call_count("delete_messages"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND id=" + std::to_string(draft_)), 0);
}

// The exception to the unconfirmed outcome above: a refused sender is a definite answer that the
// message was not taken, so the notice names that reason.
TEST_F(SendTest, ARefusedSenderReturnsTheDraftToEditing) {
  const auto op = queue_send();
  fake_->fail_next("send_message", ProviderError::sender_forbidden());
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(std::string(send::kSenderRejectedText)));
  EXPECT_EQ(op_state(op), "failed");
}

// A send that cannot upload its draft ends after the allowed attempts, like any other change. Its
// last pass still answers the server's conflict and not a notice; the reason for the user is kept
// in the send's stored result.
TEST_F(SendTest, ADraftTheServerKeepsRefusingEndsTheSendOnceItsAttemptsAreUsed) {
  const auto op = queue_send();
  fake_->fail_always("save_draft", ProviderError::conflict());
  for (std::uint32_t i = 1; i < outbound::kMaxReplayAttempts; ++i) {
    auto r = replay();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Conflict)) << "attempt " << i;
  }
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Conflict));
  EXPECT_EQ(op_state(op), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_folders WHERE message_id=" + std::to_string(draft_) +
                  " AND folder_id IN (SELECT id FROM folders WHERE account_id=?1 AND role='outbox')"),
            1)
      << "the draft stays in the Outbox, where the user finds it";
  auto result = qs::send_replay::load_send_result(store(), op);
  // Two levels are checked: the outer one fails when the result could not be read, the inner one
  // when the operation has none.
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->error, std::optional<std::string>(qs::kIncompleteSendText));
  // Nothing was submitted, and the send is not tried again behind the user's back.
  fake_->clear_failures();
  // The server would now accept the draft, so a send that was still queued would go through here
  // and be counted below.
  ASSERT_TRUE(replay().has_value());
  EXPECT_EQ(fake_->call_count("send_message"), 0u);
}

TEST_F(SendTest, AScheduledSendWaitsForItsTime) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // One hour, 3600 seconds, after the present time of the system clock.
  const auto op = queue_send(qc::DateTime{now.count() + 3600, 0});
  auto r = replay();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(op_state(op), "pending");
  auto next = qs::send_replay::next_account_send_time(store(), account_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, now.count() + 3600);
  // A send that is not yet due does not count as pending work; its time is reported by
  // next_account_send_time instead, so a caller needs both answers to know when to replay.
  EXPECT_FALSE(*qs::send_replay::has_pending_outbound_ops(store(), account_));

  // A time that is not a number is due now, and cannot be read as a time to wait for.
  exec("UPDATE local_ops SET payload_json=json_set(payload_json,'$.not_before','soon') WHERE id=" +
       std::to_string(op));
  EXPECT_TRUE(*qs::send_replay::has_pending_outbound_ops(store(), account_));
  EXPECT_FALSE(qs::send_replay::next_account_send_time(store(), account_).has_value());
}

}  // namespace
}  // namespace quillpost_sync::testing

namespace quillpost_sync::testing {
namespace {

using qc::identity::RemoteRef;
using qc::provider::ProviderError;

// The tests compare this text byte for byte with what the server received, so its line ends are
// part of the expected value.
constexpr const char* kCard = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:erin\r\nFN:Erin\r\nEND:VCARD\r\n";

// Contact changes queued by the address book, replayed against an account that has contacts.
class CollaborationReplayTest : public SyncTest {
 protected:
  // Replaces the base fixture's fake with one that has contacts but neither calendar nor tasks.
  // The kind is changed in the stored account as well as in the fake, so that both agree. The
  // address book row carries the remote id of the fake's book, which ties the two together.
  void SetUp() override {
    SyncTest::SetUp();
    // An Exchange account: its server names items freely (a DAV server names them below their collection).
    exec("UPDATE accounts SET kind='ews' WHERE id=" + std::to_string(account_));
    FakeProvider::Options options;
    options.kind = qc::model::AccountKind::ExchangeEws;
    options.account_id = account_id();
    options.calendar = false;
    options.tasks = false;
    fake_ = FakeProvider::create(options);
    book_ = fake_->add_address_book("Contacts", true);
    exec("INSERT INTO addressbooks(account_id,name,remote_id) VALUES(" + std::to_string(account_) +
         ",'Contacts','" + book_.remote_id + "')");
  }

  /// A stored contact with `vcard` and a queued change of it; answers the operation id.
  std::int64_t queue_contact_change(const std::string& vcard, bool remove,
                                    std::optional<RemoteRef> existing) {
    // Writes the contact and its operation in one transaction. Without an existing reference the
    // row has no remote id, which marks an item the server has not seen. Answers 0 when the
    // transaction failed.
    std::vector<std::uint8_t> bytes(vcard.begin(), vcard.end());
    auto blob = qs::blobs::put_blob(store(), bytes);
    EXPECT_TRUE(blob.has_value());
    auto again = qs::blobs::put_blob(store(), bytes);  // the operation's own reference
    EXPECT_TRUE(again.has_value());
    std::int64_t op = 0;
    auto done = qs::run_write_transaction(
        store(), [&](qs::Database& db, qs::PendingChanges&) -> std::expected<void, qs::StoreError> {
          // The counter gives every row a uid of its own, so the same card can be queued several
          // times within a test.
          auto inserted = quillpost_store::testing::raw_sql(db).execute(
              "INSERT INTO contacts(addressbook_id,uid,remote_id,remote_rev,vcard_blob_hash,display_name) "
              "VALUES((SELECT id FROM addressbooks WHERE account_id=?1),?2,?3,?4,?5,'Erin')",
              account_, "uid-" + std::to_string(++items_),
              existing ? std::optional(existing->remote_id) : std::nullopt,
              existing ? existing->remote_rev : std::nullopt,
              qs::BlobParam{std::span<const std::uint8_t>(blob->bytes)});
          if (!inserted) return std::unexpected(inserted.error());
          qs::CollaborationOperation change;
          // The contact's row id has to be read before the operation is inserted, because
          // last_insert_rowid answers for the latest insert on the connection.
          change.item = qc::identity::LocalId::from_row(db.last_insert_rowid());
          change.delete_item = remove;
          change.collection = book_;
          change.existing = existing;
          change.blob = *blob;
          auto queued = qs::insert_local_op_json(
              db, account_,
              remove ? qc::model::LocalOpKind::DeleteContact : qc::model::LocalOpKind::UpsertContact,
              qs::write_stored_json(change));
          if (!queued) return std::unexpected(queued.error());
          op = *queued;
          return {};
        });
    EXPECT_TRUE(done.has_value()) << done.error().debug_string();
    return op;
  }
  std::expected<std::uint32_t, SyncError> replay() {
    return run(outbound::replay_outbound(env(), store(), account_, fake_, 20));
  }
  /// A new contact saved by the address book, as the contact editor saves it.
  std::expected<qs::contact_rows::ContactRow, qs::StoreError> save_new_contact() {
    // Goes through save_contact, which stores the contact and queues its change itself, unlike
    // queue_contact_change, which writes both rows by hand. The card's length is taken with
    // strlen, so the terminating zero is not part of the blob.
    qs::contact_rows::ContactSave save;
    save.blob =
        QP_TRY(qs::blobs::put_blob(store(), std::vector<std::uint8_t>(kCard, kCard + std::strlen(kCard))));
    save.record.addressbook_id =
        qc::identity::LocalId::from_row(count("SELECT id FROM addressbooks WHERE account_id=?1"));
    save.record.uid = "erin";
    save.record.display_name = "Erin";
    return qs::contact_rows::save_contact(store(), save);
  }

  std::string op_state(std::int64_t id) {
    return text("SELECT state FROM local_ops WHERE account_id=?1 AND id=" + std::to_string(id));
  }

  RemoteRef book_;
  int items_ = 0;
};

TEST_F(CollaborationReplayTest, ANewContactReachesTheServerAndTakesItsIdentity) {
  const auto op = queue_contact_change(kCard, false, std::nullopt);
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(op_state(op), "done");
  EXPECT_EQ(fake_->call_count("save_contact"), 1u);
  // The condition ?1>0 filters nothing; it only gives the bound account id a place in a query that
  // does not need it. A missing remote id is read as an empty text and caught by the next check.
  const auto remote = text("SELECT coalesce(remote_id,'') FROM contacts WHERE display_name='Erin' AND ?1>0");
  ASSERT_FALSE(remote.empty()) << "the server's identity is recorded";
  EXPECT_EQ(fake_->item_text(fake_->ref(remote)), std::optional<std::string>(kCard));
}

// A contact saved by the address book carries its own id until the server names it; its change still
// creates it there, and the server's name then replaces the made-up one.
TEST_F(CollaborationReplayTest, ASavedContactIsCreatedUnderItsOwnIdUntilTheServerNamesIt) {
  const auto saved = save_new_contact();
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  const std::string own = std::to_string(saved->contact.id.value());
  // Until the server has answered, the remote id is the contact's own row id written as text. The
  // replay must not take it for a name the server knows.
  ASSERT_EQ(saved->contact.remote.remote_id, own);

  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(fake_->call_count("save_contact"), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM local_ops WHERE state<>'done' AND ?1>0"), 0);
  const auto remote = text("SELECT coalesce(remote_id,'') FROM contacts WHERE uid='erin' AND ?1>0");
  EXPECT_NE(remote, own);
  EXPECT_EQ(fake_->item_text(fake_->ref(remote)), std::optional<std::string>(kCard));
}

// A new contact whose creation the server refused keeps its content through a complete listing of its
// address book that does not hold it: it is queued to be created again, not removed.
TEST_F(CollaborationReplayTest, ARefusedNewContactOutlivesACompleteListing) {
  const auto saved = save_new_contact();
  ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
  fake_->fail_next("save_contact", ProviderError::conflict());
  ASSERT_FALSE(replay().has_value());
  // The refused creation is settled as failed, so at this point nothing is queued that would bring
  // the contact to the server.
  ASSERT_EQ(count("SELECT count(*) FROM local_ops WHERE state='failed' AND account_id=?1"), 1);

  qc::provider::CapabilitySet caps;
  caps.contacts = true;
  fake_->set_capabilities(caps);
  auto synced = run(collaboration::sync_address_books(env(), store(), fake_, account_));
  ASSERT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
  EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE uid='erin' AND display_name='Erin' AND ?1>0"), 1);
  // The sync queued a new creation: the payload names no existing server item, for which
  // json_extract answers NULL. The replay below then sends the card as if for the first time.
  EXPECT_EQ(count("SELECT count(*) FROM local_ops WHERE state='pending' AND account_id=?1 AND "
                  "json_extract(payload_json,'$.existing') IS NULL"),
            1);
  auto r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(fake_->item_text(fake_->ref(text("SELECT remote_id FROM contacts WHERE uid='erin' AND ?1>0"))),
            std::optional<std::string>(kCard));
}

// Goes through three outcomes in one store. The first two operations end as failed and are not
// replayed again, so each failure set afterwards meets the change queued just before it.
TEST_F(CollaborationReplayTest, ConflictsAndRefusalsAreSettledOrKept) {
  // A deletion of an item that never reached the server keeps the local content.
  const auto orphan = queue_contact_change(kCard, true, std::nullopt);
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(std::string(outbound::kCollaborationConflictText)));
  EXPECT_EQ(op_state(orphan), "failed");
  // The refused deletion was the only change so far, so the one contact counted is the one that
  // was to be deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE ?1>0"), 1) << "kept";

  // The server's conflict: the same.
  const auto changed = queue_contact_change(kCard, false, std::nullopt);
  fake_->fail_next("save_contact", ProviderError::conflict());
  r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::notice(std::string(outbound::kCollaborationConflictText)));
  EXPECT_EQ(op_state(changed), "failed");

  // Anything else is tried again on a later pass.
  const auto later = queue_contact_change(kCard, false, std::nullopt);
  fake_->fail_next("save_contact", ProviderError::network("down"));
  r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_provider(qc::provider::ProviderErrorKind::Network));
  EXPECT_EQ(op_state(later), "inflight");
  r = replay();
  ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  EXPECT_EQ(op_state(later), "done");
}

// The byte C3 opens a sequence of two bytes and needs a second one from 80 to BF; 28 is an opening
// parenthesis, so the text is not UTF-8. The check comes before the request, so the server sees no
// call, and the change stays queued.
TEST_F(CollaborationReplayTest, TextThatIsNotUtf8NeverReachesTheServer) {
  const auto op =
      queue_contact_change(std::string("BEGIN:VCARD\r\nFN:\xC3\x28\r\nEND:VCARD\r\n"), false, std::nullopt);
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::store(qs::StoreError::invalid("Invalid collaboration encoding")));
  EXPECT_EQ(fake_->call_count("save_contact"), 0u);
  EXPECT_EQ(op_state(op), "inflight");
}

// The new fake has the same kind of account but offers no contacts. The error is about the account
// and not about the change, so the operation stays inflight and its content is not lost.
TEST_F(CollaborationReplayTest, AnAccountWithoutTheInterfaceKeepsTheChange) {
  FakeProvider::Options options;
  options.kind = qc::model::AccountKind::ExchangeEws;
  options.account_id = account_id();
  options.contacts = false;
  options.calendar = false;
  options.tasks = false;
  fake_ = FakeProvider::create(options);
  const auto op = queue_contact_change(kCard, false, std::nullopt);
  auto r = replay();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::provider(ProviderError::unsupported("Contact provider")));
  EXPECT_EQ(op_state(op), "inflight");
}

}  // namespace
}  // namespace quillpost_sync::testing
