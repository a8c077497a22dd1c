/*
 * Runs the store's message code against a fixture database and checks stored rows, returned errors
 * and change notices. The tests shape rows by direct SQL through `db()`, call the store function
 * under test, then read the result back with `scalar` or `text`. One fixture supplies an account
 * with an Inbox; a second builds on it by syncing numbered messages, and that sync also queues the
 * new-mail notices which are later claimed and counted. Sync tokens tie the batches together: a
 * batch starts from the token where the previous one ended.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/account_purge.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/new_mail.hpp"

namespace quillpost_store::testing {
namespace {

// Gives a test one account and an Inbox created with token "t0", which is why the first delta
// applied to this Inbox runs from "t0".
class StoredMessageTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox", std::string("t0"));
  }
  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
};

TEST_F(StoredMessageTest, SidecarReadingAndWriting) {
  // An empty sidecar still writes `received_at` and `index` as null, while an unset draft or
  // submission is left out entirely.
  EXPECT_EQ(write_message_sidecar(MessageSidecar{}), "{\"received_at\":null,\"index\":null}");
  // Unknown keys are skipped, so data holding fields this reader does not know still loads. The
  // fraction ".5" must scale to 500,000,000 nanoseconds, not be read as 5.
  auto lenient =
      read_message_sidecar("{\"discarded\":1,\"future\":[1,2],\"received_at\":\"2024-01-02T03:04:05.5Z\"}");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().debug_string();
  EXPECT_EQ(lenient->received_at->nanos, 500'000'000u);
  // The reader also takes an array, where position gives the meaning: the third slot is the draft
  // and the fourth the submission. Writing the value back yields the object form, so a rewrite
  // changes the stored shape but not the draft or submission.
  auto array_form = read_message_sidecar("[null,null,{\"version\":1,\"revision\":3},\"7\",null]");
  ASSERT_TRUE(array_form.has_value()) << array_form.error().debug_string();
  EXPECT_EQ(array_form->submission, LocalId::from_row(7));
  EXPECT_EQ(
      write_message_sidecar(*array_form),
      "{\"received_at\":null,\"index\":null,\"draft\":{\"version\":1,\"revision\":3},\"submission\":\"7\"}");
  // The submission id has to be a JSON string: "7" loads above, the bare number 7 is an error.
  EXPECT_EQ(read_message_sidecar("{\"submission\":7}").error().kind(), StoreErrorKind::Json);
  // Tolerance for unknown keys does not extend to a repeated known key, even when both values are
  // null.
  EXPECT_EQ(read_message_sidecar("{\"received_at\":null,\"received_at\":null}").error().kind(),
            StoreErrorKind::Json);
}

// Marking an account for removal tells each kind of view that the account's items went, naming the
// account; a second marking says nothing.
TEST_F(StoredMessageTest, MarkingAnAccountForRemovalNamesItInEachNotice) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first" : "again");
    // Each pass subscribes afresh just before the call, so the loop below drains only what that
    // one marking sent. The second call must still succeed, but with an empty list of scopes.
    auto receiver = store().subscribe_changes();
    QP_ASSERT_OK(begin_account_removal(store(), account_));
    std::vector<ChangeScope> scopes;
    for (auto change = receiver.try_recv(); change; change = receiver.try_recv()) {
      scopes.push_back(change->scope);
      EXPECT_EQ(change->kind, ChangeKind::Removed);
      EXPECT_EQ(change->account.value(), account_);
      EXPECT_FALSE(change->folder);
      // The id list holds the account's own row id, whatever the scope; the removed messages,
      // events or contacts are not listed.
      EXPECT_EQ(change->ids, std::vector<LocalId>{LocalId::from_row(account_)});
    }
    // The vectors are compared in order, so the sequence of notices is fixed as well as the set,
    // with Accounts first.
    const std::vector<ChangeScope> expected = {ChangeScope::Accounts, ChangeScope::Messages,
                                               ChangeScope::Events,   ChangeScope::Contacts,
                                               ChangeScope::Tasks,    ChangeScope::Notes};
    EXPECT_EQ(scopes, first ? expected : std::vector<ChangeScope>{});
  }
}

TEST_F(StoredMessageTest, RemoteReferenceRule) {
  // The accepted length ends at 4096: one more character is refused, and so is an empty id. Tab,
  // U+0085 and 0x7F show that control characters are refused inside or at the end of an id, while
  // accented letters and a space pass.
  const std::vector<std::pair<std::string, bool>> cases = {{"", false},
                                                           {std::string(4096, 'a'), true},
                                                           {std::string(4097, 'a'), false},
                                                           {"a\tb", false},
                                                           {"a\u0085b", false},
                                                           {"a\x7f", false},
                                                           {"ünïcode ok", true}};
  for (const auto& [id, accepted] : cases) {
    auto checked = check_remote_ref(account_, RemoteRef{LocalId::from_row(account_), id, std::nullopt});
    EXPECT_EQ(checked.has_value(), accepted) << id.size();
  }
  // The id "x" is valid by itself, so the refusal here comes from the account mismatch alone.
  auto foreign = check_remote_ref(account_, RemoteRef{LocalId::from_row(account_ + 1), "x", std::nullopt});
  EXPECT_EQ(foreign.error(),
            StoreError::invalid("Remote reference crosses an account boundary or is invalid"));
}

TEST_F(StoredMessageTest, ServerFlagsSpareQueuedSendsAndMarkCachedBodiesStale) {
  QP_ASSERT_OK(apply(
      account_, {element(inbox_, {envelope(account_, "q", "INBOX", 1), envelope(account_, "c", "INBOX", 2)},
                         {}, "t0", "t1")}));
  const auto queued = message_id(account_, "q");
  const auto cached = message_id(account_, "c");
  // A submission in the sidecar marks this row as a queued send. It is written as the string '9'
  // because the sidecar reader refuses a number.
  exec(db(), "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','9') WHERE id=" +
                 std::to_string(queued));
  exec(db(), "UPDATE messages SET body_cached=1,os_index_state='indexed' WHERE id=" + std::to_string(cached));
  quillpost_contracts::model::Flags flags;
  flags.seen = true;
  // The call on the queued row reports success although it leaves the row unread, so a caller
  // cannot tell from the result that the flags were skipped.
  QP_ASSERT_OK(apply_server_flags(db(), queued, flags, {"b", "a"}));
  QP_ASSERT_OK(apply_server_flags(db(), cached, flags, {"b", "a"}));
  EXPECT_EQ(scalar(db(), "SELECT seen FROM messages WHERE id=" + std::to_string(queued)), 0);
  // Keywords keep the order they were given, "b" before "a", without sorting. The index state is
  // appended to the same string, so one comparison covers both columns.
  EXPECT_EQ(
      text(db(), "SELECT keywords_json||os_index_state FROM messages WHERE id=" + std::to_string(cached)),
      "[\"b\",\"a\"]stale");
}

TEST_F(StoredMessageTest, ManagedDraftsAndOutbox) {
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "d", "INBOX", 1)}, {}, "t0", "t1")}));
  const auto id = message_id(account_, "d");
  exec(db(),
       "INSERT INTO blobs VALUES(zeroblob(32),1,1,0,1,0); UPDATE messages SET blob_hash=zeroblob(32),draft=1 "
       "WHERE id=" +
           std::to_string(id));
  // The draft flag and a stored body do not make a managed draft; the sidecar must carry a `draft`
  // entry too.
  EXPECT_EQ(load_managed_draft(db(), id).error(), StoreError::conflict("Message is not a managed draft"));
  struct Case {
    std::string draft;
    bool editable;
  };
  // Version 1 with revision 2 can be edited. Revision 0 and version 2 each break one condition,
  // and both give the same "not editable" conflict.
  for (const auto& c : std::vector<Case>{{"{\"version\":1,\"revision\":2}", true},
                                         {"{\"version\":1,\"revision\":0}", false},
                                         {"{\"version\":2,\"revision\":1}", false}}) {
    // The inner `json()` makes SQLite store an object; without it `json_set` would store the draft
    // as a quoted string.
    exec(db(), "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft',json('" + c.draft +
                   "')) WHERE id=" + std::to_string(id));
    auto draft = load_managed_draft(db(), id);
    EXPECT_EQ(draft.has_value(), c.editable) << c.draft;
    if (!c.editable) {
      EXPECT_EQ(draft.error(), StoreError::conflict("Draft is not editable"));
    }
  }
  EXPECT_EQ(load_managed_draft(db(), id + 1000).error(), StoreError::not_found());

  auto outbox = ensure_outbox_folder(db(), account_);
  ASSERT_TRUE(outbox.has_value());
  // Asking again returns the folder that already exists, and the count below confirms that no
  // second Outbox row was made.
  EXPECT_EQ(ensure_outbox_folder(db(), account_).value(), *outbox);
  EXPECT_EQ(
      scalar(db(), "SELECT count(*) FROM folders WHERE role='outbox' AND is_virtual=1 AND name='Outbox'"), 1);
  // The address is lower-cased in the key, so different spellings of one sender share a setting
  // within an account.
  EXPECT_EQ(shared_sync_setting_key(4, "Boss@Example.ORG"), "mail.shared_sync.4.boss@example.org");
}

class NoticeTest : public StoredMessageTest {
 protected:
  // Syncs `count` messages into the Inbox, named after their number: `queue_messages(3, 100)`
  // makes n100, n101 and n102. A failed ASSERT leaves only this helper, not the calling test.
  void queue_messages(int count, int first_received) {
    std::vector<support::RemoteMessage> batch;
    for (int i = 0; i < count; ++i) {
      batch.push_back(
          envelope(account_, "n" + std::to_string(first_received + i), "INBOX", first_received + i));
    }
    auto applied = apply(account_, {element(inbox_, batch, {}, token_, token_ + "x")});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
    // Moves on only after the delta was applied, so a further call would start where this one
    // ended: "t0", then "t0x".
    token_ += "x";
  }
  std::string token_ = "t0";
};

TEST_F(NoticeTest, ClaimsComeInBatchesOfTwentyAndSkipWhatNoLongerQualifies) {
  queue_messages(25, 100);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM mail_notifications"), 25);
  // Creation time equals the claim time used below, so age cannot drop a notice and only the read
  // message falls out.
  exec(db(), "UPDATE mail_notifications SET created_at=1000");
  exec(db(), "UPDATE messages SET seen=1 WHERE remote_id='n100'");
  auto first = mail_notifications::claim_pending_notifications(store(), 1000);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  // The batch limit counts notices taken, not notices returned: 20 are taken, n100 is dropped as
  // read, and 19 come back. That leaves 25 - 20 = 5 for the second claim and none for the third.
  EXPECT_EQ(first->size(), 19u);
  for (std::size_t i = 1; i < first->size(); ++i) EXPECT_LT((*first)[i - 1].row.id, (*first)[i].row.id);
  auto second = mail_notifications::claim_pending_notifications(store(), 1000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 5u);
  EXPECT_TRUE(mail_notifications::claim_pending_notifications(store(), 1000).value().empty());

  // A notice has its own id, distinct from the message row's id; this lookup leads from the first
  // to the second.
  auto opened = mail_notifications::notified_message(store(), (*second)[0].id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (*second)[0].row.id.value());
  EXPECT_EQ(mail_notifications::notified_message(store(), 999999).error(), StoreError::not_found());
}

TEST_F(NoticeTest, NoticesOlderThanADayAreClaimedUnshown) {
  queue_messages(2, 100);
  // At time 86401 the first message's notice is 86401 seconds old and the other exactly 86400. A
  // notice of exactly one day is still returned; one second more is too old.
  exec(db(),
       "UPDATE mail_notifications SET created_at=CASE WHEN message_id=(SELECT min(id) FROM messages) THEN 0 "
       "ELSE 1 END");
  auto claimed = mail_notifications::claim_pending_notifications(store(), 86401);
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().row.remote.remote_id, "n101");
}

TEST_F(NoticeTest, UnifiedCounts) {
  queue_messages(3, 100);
  const auto sent = add_folder(account_, "Sent", "sent");
  QP_ASSERT_OK(apply(account_, {element(sent, {envelope(account_, "s1", "Sent", 1)})}));
  exec(db(), "UPDATE messages SET seen=1 WHERE remote_id='n100'");
  auto counts = mail_notifications::unified_folder_counts(store(), std::nullopt);
  ASSERT_TRUE(counts.has_value()) << counts.error().debug_string();
  // Three arrived and one was marked read, leaving two for the Inbox.
  EXPECT_EQ(counts->inbox, 2);
  EXPECT_EQ(counts->sent, 1);
  EXPECT_EQ(counts->drafts, 0);
  // An account id that does not exist is an error, not a set of zero counts.
  EXPECT_EQ(mail_notifications::unified_folder_counts(store(), LocalId::from_row(77)).error(),
            StoreError::not_found());
}

// The unread count and the new-mail notice agree on which Inbox messages are unread mail: one that
// is also filed in a Trash, Junk, Drafts or Outbox folder of its account is neither counted nor
// announced, while a label folder beside the Inbox leaves it counted once.
TEST_F(NoticeTest, UnreadCountLeavesOutMailAlsoFiledInTrashOrJunk) {
  queue_messages(6, 100);
  const auto label = add_folder(account_, "Label");
  struct Case {
    std::string remote_id;
    std::string role;
  };
  for (const auto& c :
       std::vector<Case>{{"n100", "trash"}, {"n101", "junk"}, {"n102", "drafts"}, {"n103", "outbox"}}) {
    const auto folder = add_folder(account_, "F" + c.role, c.role);
    // Adds a second folder to the message and leaves its Inbox filing in place, so it is the other
    // folder's role that must exclude it.
    exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" +
                   std::to_string(message_id(account_, c.remote_id)) + "," + std::to_string(folder) + ")");
  }
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" +
                 std::to_string(message_id(account_, "n104")) + "," + std::to_string(label) + ")");
  exec(db(), "UPDATE mail_notifications SET created_at=1000");
  auto claimed = mail_notifications::claim_pending_notifications(store(), 1000);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().debug_string();
  // Of n100 to n105, the first four are excluded by role. n104 and n105 remain, and n104 must not
  // count twice for its two folders.
  EXPECT_EQ(claimed->size(), 2u);
  auto unread = mail_notifications::count_unread(store(), std::nullopt);
  ASSERT_TRUE(unread.has_value()) << unread.error().debug_string();
  EXPECT_EQ(*unread, 2);
  EXPECT_EQ(mail_notifications::unified_folder_counts(store(), std::nullopt).value().inbox, 2);
  EXPECT_EQ(mail_notifications::count_unread(store(), LocalId::from_row(77)).error(),
            StoreError::not_found());
}

}  // namespace
}  // namespace quillpost_store::testing
