// Queued permanent deletions: hidden at once, counted out of the folders, and recorded in the
// form the replay claims.

#include "quillpost_store/parts/permanent_deletion.hpp"

#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"

namespace quillpost_store::testing {
namespace {

// Starts with one account whose Inbox holds the synced messages a, b and c.
class PermanentDeletionTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    auto applied = apply(
        account_, {element(inbox_, {envelope(account_, "a", "INBOX", 1), envelope(account_, "b", "INBOX", 2),
                                    envelope(account_, "c", "INBOX", 3)})});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }
  // Puts the folder counts into one string ordered by folder id, so two moments can be compared at
  // once. A folder with id 1, three messages and two unread appears as "1:3/2".
  std::string totals() {
    return text(
        db(),
        "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM folders "
        "ORDER BY id)");
  }
  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
};

TEST_F(PermanentDeletionTest, AnAccountRowNumberedBelowOneIsRefusedAndNothingIsQueued) {
  // Copies the existing account under id 0 by explicit insert, since SQLite's automatic numbering
  // would not normally produce that id.
  exec(db(),
       "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) SELECT 0,kind,"
       "display_name,email,colour,settings_json,created_at FROM accounts WHERE id=" +
           std::to_string(account_));
  // The id is read before the row moves to account 0, because the lookup goes by `account_` and
  // the remote id.
  const std::int64_t a = message_id(account_, "a");
  exec(db(), "UPDATE messages SET account_id=0 WHERE id=" + std::to_string(a));
  EXPECT_EQ(queue_permanent_deletion(store(), {a}),
            std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID")));
  // The refusal must come before anything is kept: no message is marked and no operation is left
  // for the replay to claim.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM local_ops"), 0);
}

TEST_F(PermanentDeletionTest, HiddenCountedOutAndClaimable) {
  // Subscribed before the call, since the notices it sends are checked below.
  auto receiver = store().subscribe_changes();
  auto accounts = queue_permanent_deletion(store(), {message_id(account_, "a"), message_id(account_, "c")});
  ASSERT_TRUE(accounts.has_value()) << accounts.error().debug_string();
  // Two messages of one account give a single entry: the result lists accounts, not one item per
  // message.
  EXPECT_EQ(*accounts, std::vector<std::int64_t>{account_});
  // The account's folders are counted again and its lists read again, as wholes.
  std::vector<std::string> notices;
  for (auto change = receiver.try_recv(); change; change = receiver.try_recv()) {
    EXPECT_EQ(change->account.value(), account_);
    EXPECT_FALSE(change->folder);
    EXPECT_TRUE(change->ids.empty());
    notices.push_back(change->scope == ChangeScope::Folders    ? "folders"
                      : change->scope == ChangeScope::Messages ? "messages"
                                                               : "other");
  }
  EXPECT_EQ(notices, (std::vector<std::string>{"folders", "messages"}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 2);
  // Three messages less the two marked ones. The marked rows are still in the table at this point,
  // so the count has to leave them out by their mark.
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 1);
  const auto kept = totals();
  // Recounting from the rows must change nothing, which shows that queueing already stored the
  // totals a full recount gives.
  QP_ASSERT_OK(recount_folder_totals(db(), account_));
  EXPECT_EQ(kept, totals());

  send_replay::ReplayContext context{store(), account_, std::nullopt};
  // The claim reports its outcome in the return value and places the work itself in
  // `context.active`, which completion later reads.
  auto claim = send_replay::claim_next_local_op(context);
  ASSERT_TRUE(claim.has_value()) << claim.error().debug_string();
  ASSERT_EQ(claim->kind, send_replay::ClaimOutcome::Kind::Claimed) << claim->error_text;
  ASSERT_TRUE(context.active && context.active->deletions);
  // Both messages travel in one operation, in the order a, then c.
  ASSERT_EQ(context.active->deletions->size(), 2u);
  EXPECT_EQ((*context.active->deletions)[0].remote_id, "a");
  EXPECT_EQ((*context.active->deletions)[1].remote_id, "c");

  // Already on its way out: a second deletion of the same message is refused.
  auto again = queue_permanent_deletion(store(), {message_id(account_, "a")});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
}

TEST_F(PermanentDeletionTest, RefusalsWriteNothing) {
  // Without a remote id the message exists only locally, so there is nothing a server could be
  // asked to delete.
  exec(db(), "UPDATE messages SET remote_id=NULL WHERE remote_id='b'");
  const auto unmapped = scalar(db(), "SELECT id FROM messages WHERE remote_id IS NULL");
  const auto gmail = add_account("gmail");
  const auto all_mail = add_folder(gmail, "All", "all");
  auto applied = apply(gmail, {element(all_mail, {envelope(gmail, "g", "All", 1)})});
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  // A view that only shows the trash is not the trash the server deletes from.
  exec(db(), "INSERT INTO folders(account_id,name,full_path,role,is_virtual) VALUES(" +
                 std::to_string(gmail) + ",'Bin view','Bin view','trash',1)");
  // `last_insert_rowid()` is read while this statement is being built, so it still names the view
  // folder inserted just above. Another insert between the two would file the message in the wrong
  // folder.
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" +
                 std::to_string(message_id(gmail, "g")) + "," + std::to_string(db().last_insert_rowid()) +
                 ")");
  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
    StoreError error;
  };
  // Two of the cases put the deletable message a first and the refused one second. If ids were
  // marked one by one without undoing, a would stay hidden after the refusal.
  const Case cases[] = {
      {"none", {}, StoreError::invalid("Select between 1 and 256 messages")},
      {"not on the server",
       {message_id(account_, "a"), unmapped},
       StoreError::invalid("Message has not reached the server")},
      {"gmail outside trash", {message_id(account_, "a"), message_id(gmail, "g")}, StoreError::forbidden()},
      {"unknown", {999999}, StoreError::not_found()},
  };
  for (const auto& c : cases) {
    auto result = queue_permanent_deletion(store(), c.ids);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // Checked once after all the cases, so a mark or operation left behind by any of them shows up
  // here.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM local_ops"), 0);
}

TEST_F(PermanentDeletionTest, EveryStoredCopyOfTheServerMessageTakesTheNewOperation) {
  const auto archive = add_folder(account_, "Archive", "archive");
  // A second stored row of the same server message, filed in another folder.
  exec(db(),
       "CREATE TEMP TABLE copy AS SELECT * FROM messages WHERE remote_id='a'; UPDATE copy SET id=(SELECT "
       "max(id)+1 FROM messages),folder_id=" +
           std::to_string(archive) + "; INSERT INTO messages SELECT * FROM copy; DROP TABLE copy");
  const auto in_inbox =
      scalar(db(), "SELECT id FROM messages WHERE remote_id='a' AND folder_id=" + std::to_string(inbox_));
  const auto in_archive =
      scalar(db(), "SELECT id FROM messages WHERE remote_id='a' AND folder_id=" + std::to_string(archive));
  // Only the Inbox row is named, but the mark is expected on the archived copy as well, which is
  // why the next step clears it there.
  ASSERT_TRUE(queue_permanent_deletion(store(), {in_inbox}).has_value());
  // The archived copy shows again (as after a refused deletion) while the inbox copy stays marked.
  exec(db(), "UPDATE messages SET pending_purge=NULL WHERE id=" + std::to_string(in_archive));
  // This succeeds although the other copy is still marked by the first operation; what counts is
  // that the row named here is no longer marked.
  auto second = queue_permanent_deletion(store(), {in_archive});
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  const auto op = scalar(db(), "SELECT max(id) FROM local_ops");
  // `pending_purge` holds the id of the operation that will delete the row. Both copies must carry
  // the newest one, so the Inbox row's mark moves from the first operation to the second.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE remote_id='a' AND pending_purge=" +
                             std::to_string(op)),
            2);
}

// Takes deletions through queueing and claiming, so that the tests can finish them as confirmed or
// refused.
class DeletionCompletionTest : public PermanentDeletionTest {
 protected:
  // Queues the named messages and returns a context with the deletion active, ready for
  // completion. It checks with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  send_replay::ReplayContext queue_and_claim(const std::vector<std::string>& remote_ids) {
    std::vector<std::int64_t> ids;
    for (const auto& r : remote_ids) ids.push_back(message_id(account_, r));
    auto queued = queue_permanent_deletion(store(), ids);
    EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
    send_replay::ReplayContext context{store(), account_, std::nullopt};
    auto claim = send_replay::claim_next_local_op(context);
    EXPECT_TRUE(claim.has_value() && context.active && context.active->deletions);
    return context;
  }
  // Selects without an operation id, so the answer is clear only while `local_ops` holds a single
  // row.
  std::string op_state() { return text(db(), "SELECT state||':'||coalesce(last_error,'') FROM local_ops"); }
  // `count(sync_token)` skips nulls, so 0 means that no folder has a token left.
  std::int64_t tokens() { return scalar(db(), "SELECT count(sync_token) FROM folders"); }
};

TEST_F(DeletionCompletionTest, ConfirmedDeletionRemovesTheMessagesForGood) {
  exec(db(), "UPDATE folders SET sync_token='tok'");
  auto context = queue_and_claim({"a", "c"});
  // The copy stands for a replay whose claim has been overtaken: its attempt number is one off
  // from the recorded one. Completion must refuse it and leave all three message rows in place.
  auto stale = context;
  stale.active->attempt += 1;
  EXPECT_EQ(complete_permanent_deletion(stale, false).error(),
            StoreError::conflict("Deletion attempt changed"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 3);

  QP_ASSERT_OK(complete_permanent_deletion(context, false));
  // Completing clears the active operation, so the repeated call at the end of the test finds
  // nothing to finish.
  EXPECT_FALSE(context.active.has_value());
  EXPECT_EQ(op_state(), "done:");
  EXPECT_EQ(text(db(), "SELECT group_concat(remote_id) FROM messages"), "b");
  // The threads of a and c go with their messages; only the thread of b remains.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threads"), 1);
  // Still 1, as after queueing: the hidden messages were already taken out of the count and must
  // not be subtracted twice.
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 1);
  // An IMAP account resynchronises its folders from scratch.
  EXPECT_EQ(tokens(), 0);
  // The message ids are never handed out again.
  auto next = next_local_id(db(), LocalIdKind::Message, 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, message_id(account_, "b"));
  EXPECT_EQ(complete_permanent_deletion(context, false).error(), StoreError::conflict("No deletion active"));
}

TEST_F(DeletionCompletionTest, RefusedDeletionGivesTheMessagesBack) {
  exec(db(), "UPDATE accounts SET kind='ews' WHERE id=" + std::to_string(account_));
  exec(db(), "UPDATE folders SET sync_token='tok'");
  // Taken before queueing, because hiding the message lowers the totals that the refusal has to
  // bring back.
  const auto before = totals();
  auto context = queue_and_claim({"a"});
  // The second argument says that the server refused. The operation then ends as failed with a
  // message, and the mark is removed from the row.
  QP_ASSERT_OK(complete_permanent_deletion(context, true));
  EXPECT_EQ(op_state(), "failed:Server rejected permanent deletion. Local messages retained.");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE pending_purge IS NULL"), 3);
  EXPECT_EQ(totals(), before);
  // After a refusal the tokens are cleared on this account kind too, unlike after the confirmed
  // deletion below.
  EXPECT_EQ(tokens(), 0);

  // A confirmed deletion on an Exchange account keeps the folder tokens.
  exec(db(), "UPDATE folders SET sync_token='tok'");
  auto again = queue_and_claim({"b"});
  QP_ASSERT_OK(complete_permanent_deletion(again, false));
  // The number of tokens equals the number of folders, so not one was cleared.
  EXPECT_EQ(tokens(), scalar(db(), "SELECT count(*) FROM folders"));
}

TEST_F(DeletionCompletionTest, OnlyADeletionCanBeCompleted) {
  send_replay::ReplayContext context{store(), account_, std::nullopt};
  // A context that never claimed anything gives the same conflict as one whose deletion is already
  // finished.
  EXPECT_EQ(complete_permanent_deletion(context, false).error(), StoreError::conflict("No deletion active"));
  send_replay::ActiveReplayOperation flags;
  // An operation is active here, but it carries a flag change and no deletions. Completion must
  // look at the kind of work, not just at whether something is active.
  flags.flag_change.emplace();
  context.active = flags;
  EXPECT_EQ(complete_permanent_deletion(context, false).error(), StoreError::conflict("No deletion active"));
}

}  // namespace
}  // namespace quillpost_store::testing
