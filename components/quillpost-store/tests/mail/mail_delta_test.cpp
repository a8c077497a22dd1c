/*
 * Plays a server's deltas into a mail store and checks the messages, counters, tokens and notices
 * they leave, largely through raw SQL. Each folder delta names the token the folder must hold now
 * and the one it gets, so the calls of a test form a chain such as t1, t2, t3, and a broken link
 * is refused. Jobs and local operations are planted as rows to hold removals or whole deltas back.
 * Staging is a second way in: it stores headers but leaves tokens and totals to the regular
 * application that follows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/writer_connection.hpp"

namespace quillpost_store::testing {
namespace {

// Both folders start empty and without a sync token, so the first delta of a test has to expect no
// token.
class MailDeltaTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    archive_ = add_folder(account_, "Archive", "archive");
  }

  // Gives id:total/unread for each folder of the account in id order, such as 1:2/1 for two
  // messages of which one is unread. These are the stored counters, which can differ from the rows
  // until a recount.
  std::string totals() {
    return text(
        db(),
        "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM folders "
        "WHERE account_id=" +
            std::to_string(account_) + " ORDER BY id)");
  }

  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t archive_ = 0;
};

TEST_F(MailDeltaTest, NewMessagesAreStoredWithThreadSidecarIndexAndCounts) {
  auto first = envelope(account_, "m1", "INBOX", 1000, "Grüße aus Köln");
  // The shared thread id is what joins the two messages; the check below expects a single row in
  // threads.
  first.thread_id = "T";
  auto second = envelope(account_, "m2", "INBOX", 2000, "Re: Grüße");
  second.thread_id = "T";
  // The second message has every flag set and the first has none. The expected 1111111 and 0000000
  // therefore catch a flag that is dropped or always written.
  second.flags = {.seen = true,
                  .flagged = true,
                  .answered = true,
                  .forwarded = true,
                  .draft = true,
                  .deleted = true,
                  .junk = true};
  second.keywords = {"$label1", "Work"};
  second.remote.remote_rev = "rev-m2";
  QP_ASSERT_OK(apply(account_, {element(inbox_, {first, second})}));

  // Every new row carries its envelope's revision, flags and keywords; the rest keeps its defaults.
  const std::string state =
      "SELECT group_concat(remote_id||' '||coalesce(remote_rev,'-')||' "
      "'||seen||flagged||answered||forwarded||"
      "draft||deleted||junk||' '||keywords_json||' '||coalesce(os_index_state,'null')||' '||body_cached,' | "
      "') FROM "
      "(SELECT * FROM messages ORDER BY remote_id)";
  // The first message came without a revision and shows the dash. The index state is still NULL
  // and no body is cached, since a delta brings headers only.
  EXPECT_EQ(text(db(), state),
            "m1 - 0000000 [] null 0 | m2 rev-m2 1111111 "
            "[\"$label1\",\"Work\"] null 0");

  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threads"), 1);
  // The first message's subject in lower case, non-ASCII letters kept. The reply's shorter subject
  // does not replace it.
  EXPECT_EQ(text(db(), "SELECT subject_norm FROM threads"), "grüße aus köln");
  EXPECT_EQ(scalar(db(), "SELECT newest_at FROM threads"), 2000);
  // 1000 seconds are 16 minutes and 40 seconds after the epoch; the envelope helper supplies the
  // 250 milliseconds. The index part keeps the words given to the search, which the deletion test
  // below reads back.
  EXPECT_EQ(text(db(), "SELECT sidecar_json FROM messages WHERE remote_id='m1'"),
            "{\"received_at\":\"1970-01-01T00:16:40.250Z\",\"index\":{\"subject\":\"Grüße aus Köln\","
            "\"from_text\":\"Alice alice@example.org\",\"to_text\":\" bob@example.org\",\"body\":\"\","
            "\"attachment_names\":\"\"}}");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'köln'"), 1);
  EXPECT_EQ(text(db(), "SELECT sync_token FROM folders WHERE id=" + std::to_string(inbox_)), "t1");
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 2);
  // Both messages count towards the total, but the second is seen, so one is unread.
  EXPECT_EQ(scalar(db(), "SELECT unread_count FROM folders WHERE id=" + std::to_string(inbox_)), 1);
}

TEST_F(MailDeltaTest, SearchTermsForDeletion) {
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "m1", "INBOX", 1, "Subject one")})}));
  const auto id = message_id(account_, "m1");
  EXPECT_EQ(load_search_terms_for_deletion(store(), id).value().subject, "Subject one");
  // Without the sidecar the indexed words are unknown. The answer is a conflict and not a set of
  // empty terms, so a caller cannot mistake missing words for none.
  exec(db(), "UPDATE messages SET sidecar_json=NULL");
  EXPECT_EQ(load_search_terms_for_deletion(store(), id).error(),
            StoreError::conflict("Cached search terms need reconciliation before deletion"));
}

TEST_F(MailDeltaTest, SyncedMessageIdsAreNeverReused) {
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "m1", "INBOX", 1),
                                                 envelope(account_, "m2", "INBOX", 2)})}));
  const auto newest = message_id(account_, "m2");
  // Removes the row with the highest id, the case in which a plain SQLite row id is handed out
  // again. With ids 1 and 2, deleting 2 would let the next message become 2; the check below
  // demands more than 2.
  QP_ASSERT_OK(apply(account_, {element(inbox_, {}, {"m2"}, "t1", "t2")}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(newest)), 0);
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "m3", "INBOX", 3)}, {}, "t2", "t3")}));
  EXPECT_GT(message_id(account_, "m3"), newest);
}

TEST_F(MailDeltaTest, ChangesMovesAndRemovals) {
  auto m1 = envelope(account_, "m1", "INBOX", 1);
  auto m2 = envelope(account_, "m2", "INBOX", 2);
  QP_ASSERT_OK(apply(account_, {element(inbox_, {m1, m2})}));
  const auto id1 = message_id(account_, "m1");
  const auto id2 = message_id(account_, "m2");
  // Subscribed after the first delta, so the notices read at the end stem from the changes below
  // and not from the initial storing.
  auto receiver = store().subscribe_changes();

  // m1 is now also in Archive (a label), m2 is read and flagged, then m1 leaves the Inbox.
  support::RemoteMessageUpdate seen;
  seen.remote = RemoteRef{LocalId::from_row(account_), "m2", std::string("rev2")};
  seen.flags.seen = true;
  seen.flags.flagged = true;
  seen.keywords = {"$label1"};
  auto first = element(inbox_, {}, {}, "t1", "t2");
  first.delta.flag_updates = {seen};
  // The remote id is the same as in the Inbox, so this adds a membership to the existing row and
  // no second message. Both folders travel in one call.
  auto in_archive = element(archive_, {envelope(account_, "m1", "Archive", 1)});
  QP_ASSERT_OK(apply(account_, {first, in_archive}));
  EXPECT_EQ(scalar(db(), "SELECT seen+flagged FROM messages WHERE id=" + std::to_string(id2)), 2);
  EXPECT_EQ(text(db(), "SELECT remote_rev FROM messages WHERE id=" + std::to_string(id2)), "rev2");
  EXPECT_EQ(text(db(), "SELECT keywords_json FROM messages WHERE id=" + std::to_string(id2)),
            "[\"$label1\"]");
  // The extra folder alone is listed in message_folders. The home folder stays in the message's
  // own folder_id.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message_folders WHERE message_id=" + std::to_string(id1)), 1);

  QP_ASSERT_OK(apply(account_, {element(inbox_, {}, {"m1"}, "t2", "t3")}));
  // Still in Archive: it becomes the home folder and is reported as changed, not removed.
  EXPECT_EQ(scalar(db(), "SELECT folder_id FROM messages WHERE id=" + std::to_string(id1)), archive_);
  // The Archive membership turned into the home folder, so its row is gone. Leaving it would
  // record the same folder twice.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message_folders"), 0);

  // The store has no message called "unknown". A removal of something not held is passed over and
  // does not stop the removal of m2.
  QP_ASSERT_OK(apply(account_, {element(inbox_, {}, {"m2", "unknown"}, "t3", "t4")}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(id2)), 0);
  // The one hit is m1. The words of m2 left the search index together with its row.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'Hello'"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threads"), 1);

  std::vector<StoreChange> seen_changes;
  while (auto change = receiver.try_recv()) seen_changes.push_back(*change);
  bool removal_reported = false;
  for (const auto& c : seen_changes) {
    // Other notices are expected too, so just the removals are examined. They must name m2 alone:
    // m1 left the Inbox as well, but it lives on in the Archive.
    if (c.scope == ChangeScope::Messages && c.kind == ChangeKind::Removed) {
      removal_reported = true;
      EXPECT_EQ(c.ids, std::vector<LocalId>{LocalId::from_row(id2)});
    }
  }
  // Without this flag the loop would also pass if no removal had been announced at all.
  EXPECT_TRUE(removal_reported);
}

TEST_F(MailDeltaTest, RemovalHeldByLocalWorkIsDeferredAndTheRestApplies) {
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "m1", "INBOX", 1),
                                                 envelope(account_, "m2", "INBOX", 2)})}));
  const auto held = message_id(account_, "m1");
  // A running transfer job holds the message of its open item.
  exec(db(),
       "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(7,"
       "'\"CopyMessages\"','{\"account_id\":\"" +
           std::to_string(account_) + "\"}','{}','running',0,0)");
  exec(db(),
       "INSERT INTO job_items(job_id,seq,kind,local_id,source_folder_id,target_folder_id,state) "
       "VALUES(7,0,'message'," +
           std::to_string(held) + "," + std::to_string(inbox_) + "," + std::to_string(archive_) +
           ",'pending')");
  // New mail and the held removal come in the same delta, which shows that the hold affects its
  // own message and not the rest.
  auto outcome =
      apply(account_, {element(inbox_, {envelope(account_, "m3", "INBOX", 3)}, {"m1"}, "t1", "t2")});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
  EXPECT_EQ(outcome->deferred_removals, std::vector<LocalId>{LocalId::from_row(held)});
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(held)), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE remote_id='m3'"), 1);
  // The old token stays so that the server reports the removal again.
  EXPECT_EQ(text(db(), "SELECT sync_token FROM folders WHERE id=" + std::to_string(inbox_)), "t1");

  // Cancelling releases the message. The item still says pending, so it is the job's state that
  // decides.
  exec(db(), "UPDATE jobs SET state='cancelled'");
  // The same step from t1 to t2 is sent again. It is accepted because the deferral left the folder
  // at t1; had the token moved on, the removal would be lost.
  auto retried = apply(account_, {element(inbox_, {}, {"m1"}, "t1", "t2")});
  ASSERT_TRUE(retried.has_value()) << retried.error().debug_string();
  EXPECT_TRUE(retried->deferred_removals.empty());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(held)), 0);
  EXPECT_EQ(text(db(), "SELECT sync_token FROM folders WHERE id=" + std::to_string(inbox_)), "t2");
}

// A transfer job that failed stays failed until the user retries or cancels it, and while it stands it
// holds every message of its accounts. The server's removal of such a message waits; the account's new
// mail still arrives, pass after pass.
TEST_F(MailDeltaTest, AFailedTransferJobDoesNotStopTheAccountsNewMail) {
  QP_ASSERT_OK(
      apply(account_, {element(inbox_, {envelope(account_, "m1", "INBOX", 1)}, {}, std::nullopt, "t1")}));
  const auto held = message_id(account_, "m1");
  // No job_items row is written: the job holds m1 merely because its source is this account. Its
  // target, 998, is a different account.
  exec(db(),
       "INSERT INTO jobs(id,kind,source_json,target_json,state,error,created_at,updated_at) VALUES(9,"
       "'\"MoveMessages\"','{\"account_id\":\"" +
           std::to_string(account_) + "\"}','{\"account_id\":\"998\"}','failed','Sign-in failed',0,0)");
  // Both passes start from t1, since the deferred removal keeps the token from advancing.
  for (const auto& next : {"t2", "t3"}) {
    SCOPED_TRACE(next);
    std::vector<support::RemoteMessage> arrived{envelope(account_, "m2", "INBOX", 2)};
    // The server repeats what it sent since t1, so the second pass brings m2 again along with m3.
    // The count below must be 1 and then 2, which also shows that m2 is not stored twice.
    if (std::string(next) == "t3") arrived.push_back(envelope(account_, "m3", "INBOX", 3));
    auto outcome = apply(account_, {element(inbox_, arrived, {"m1"}, "t1", next)});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
    EXPECT_EQ(outcome->deferred_removals, std::vector<LocalId>{LocalId::from_row(held)});
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE remote_id IN('m2','m3')"),
              static_cast<std::int64_t>(arrived.size()));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(held)), 1);
    EXPECT_EQ(text(db(), "SELECT sync_token FROM folders WHERE id=" + std::to_string(inbox_)), "t1");
  }
}

// A job that is neither done nor cancelled holds back the server's removal of the messages its items
// name and, when it copies or moves from or to the account, of every message of the account; a done or
// cancelled job holds nothing.
TEST_F(MailDeltaTest, AnUnfinishedJobDefersTheRemovalsItHolds) {
  // Each case stores two messages: one named by the job's item and a bystander that no item names.
  // The last two fields say which of them must outlive the server's removal.
  struct Case {
    const char* job_state;
    const char* item_state;
    bool of_the_account;        // the job's source is this account (else two other accounts)
    bool item_holds_in_flight;  // the message still names the job in in_flight_job_id
    bool item_deferred;
    bool bystander_deferred;
  };
  // Compare failed/failed with failed/skipped: the first job belongs to the account and holds both
  // messages, the second runs between 999 and 998 and holds just the one its item names. The
  // item's own state makes no difference in these cases.
  const Case cases[] = {
      {"queued", "pending", true, true, true, true},       {"paused", "imported", true, true, true, true},
      {"failed", "failed", true, false, true, true},       {"running", "failed", false, false, true, false},
      {"failed", "skipped", false, false, true, false},    {"done", "done", true, false, false, false},
      {"cancelled", "skipped", true, false, false, false}, {"done", "done", false, false, false, false},
  };
  // Raised before use, so the first case works with 101. Message ids and tokens are built from it
  // (item101, other101, a101, r101), which keeps the cases apart in the one store they share.
  std::int64_t job = 100;
  // The token the folder holds when a case begins. It is empty for the first case, as the folder
  // has not been synchronised yet.
  std::optional<std::string> current;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job_state) + "/" + c.item_state + (c.of_the_account ? " own" : " other"));
    ++job;
    const std::string item_id = "item" + std::to_string(job);
    const std::string bystander_id = "other" + std::to_string(job);
    const std::string from = "a" + std::to_string(job);
    const std::string to = "r" + std::to_string(job);
    QP_ASSERT_OK(apply(account_, {element(inbox_,
                                          {envelope(account_, item_id, "INBOX", job),
                                           envelope(account_, bystander_id, "INBOX", job)},
                                          {}, current, from)}));
    const auto item_message = message_id(account_, item_id);
    const auto bystander = message_id(account_, bystander_id);
    const std::string source = c.of_the_account ? std::to_string(account_) : "999";
    exec(db(), "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(" +
                   std::to_string(job) + ",'\"MoveMessages\"','{\"account_id\":\"" + source +
                   "\"}','{\"account_id\":\"998\"}','" + c.job_state + "',0,0)");
    exec(db(),
         "INSERT INTO job_items(job_id,seq,kind,local_id,source_folder_id,target_folder_id,state) "
         "VALUES(" +
             std::to_string(job) + ",0,'message'," + std::to_string(item_message) + "," +
             std::to_string(inbox_) + "," + std::to_string(archive_) + ",'" + c.item_state + "')");
    // Set in the cases where the job still claims the message directly, in addition to the item
    // row.
    if (c.item_holds_in_flight) {
      exec(db(), "UPDATE messages SET in_flight_job_id=" + std::to_string(job) +
                     " WHERE id=" + std::to_string(item_message));
    }

    // Asks for both removals in one delta, so a held item message and a free bystander can be told
    // apart within a single application.
    auto outcome = apply(account_, {element(inbox_, {}, {item_id, bystander_id}, from, to)});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(item_message)),
              c.item_deferred ? 1 : 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(bystander)),
              c.bystander_deferred ? 1 : 0);
    std::vector<LocalId> deferred;
    if (c.item_deferred) deferred.push_back(LocalId::from_row(item_message));
    if (c.bystander_deferred) deferred.push_back(LocalId::from_row(bystander));
    // The order of the reported ids is not part of the rule, so both lists are sorted before they
    // are compared.
    std::ranges::sort(deferred);
    auto reported = outcome->deferred_removals;
    std::ranges::sort(reported);
    EXPECT_EQ(reported, deferred);
    // Leave the store without work so that the next case starts clean.
    exec(db(), "UPDATE jobs SET state='cancelled'");
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL");
    // After a deferral the folder is still at the old token, and repeating the delta now removes
    // the rest and moves it on. Where nothing was deferred the token has moved already, and a
    // repeat would be refused as changed.
    if (!deferred.empty())
      QP_ASSERT_OK(apply(account_, {element(inbox_, {}, {item_id, bystander_id}, from, to)}));
    // Either way the folder has now reached this token, so the next case chains on from it.
    current = to;
  }
}

TEST_F(MailDeltaTest, IncrementalTotalsEqualAFullRecount) {
  const auto outbox = add_folder(account_, "Outbox-local", "outbox");
  exec(db(), "UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(outbox));
  std::vector<support::RemoteMessage> batch;
  for (int i = 0; i < 40; ++i) {
    auto e = envelope(account_, "m" + std::to_string(i), "INBOX", i);
    // Of the numbers 0 to 39, the 14 divisible by three are read, which leaves 26 unread. The mix
    // lets an error in either counter show.
    e.flags.seen = i % 3 == 0;
    batch.push_back(e);
  }
  QP_ASSERT_OK(apply(account_, {element(inbox_, batch)}));
  // Queue one in the Outbox, discard another, then change, move and remove through deltas.
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) SELECT id," + std::to_string(outbox) +
                 " FROM messages WHERE remote_id='m5'");
  exec(db(), "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE remote_id='m6'");
  exec(db(), "UPDATE folders SET total_count=39,unread_count=25 WHERE id=" + std::to_string(inbox_) +
                 ";UPDATE folders "
                 "SET total_count=1,unread_count=1 WHERE id=" +
                 std::to_string(outbox));
  // A full recount sets the starting point, so the deltas below start from counters that agree
  // with the rows.
  ASSERT_TRUE(recount_folder_totals(db(), account_).has_value());
  const auto expected_start = totals();

  support::RemoteMessageUpdate read;
  read.remote = RemoteRef{LocalId::from_row(account_), "m1", std::nullopt};
  read.flags.seen = true;
  // m7 leaves the Inbox here and arrives in the Archive within the same call, which makes it a
  // move, while m2 is removed for good. m1 becomes read and one new message comes in, so the
  // totals change in several ways at once.
  auto inbox_delta = element(inbox_, {envelope(account_, "new", "INBOX", 99)}, {"m2", "m7"}, "t1", "t2");
  inbox_delta.delta.flag_updates = {read};
  QP_ASSERT_OK(apply(account_, {inbox_delta, element(archive_, {envelope(account_, "m7", "Archive", 7),
                                                                envelope(account_, "m8", "Archive", 8)})}));
  // Copied before the recount, which overwrites the counters that the deltas kept.
  const auto incremental = totals();
  ASSERT_TRUE(recount_folder_totals(db(), account_).has_value());
  EXPECT_EQ(incremental, totals());
  // Guards the comparison above: had the deltas changed no counter, it would hold without proving
  // anything.
  EXPECT_NE(expected_start, incremental);
}

// The batch is built by a function because the parameters are created before any fixture exists,
// and the account and folder ids are known only after SetUp.
struct RefusalCase {
  const char* name;
  std::function<FolderDeltaBatch(std::int64_t account, std::int64_t inbox)> build;
  std::string_view message;
};

// Joins the account and folders of MailDeltaTest with the case table. The builders call the static
// helpers of the fixture by their class name, since they run without an instance.
class MailDeltaRefusalTest : public MailDeltaTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MailDeltaRefusalTest, RefusesTheWholeBatchBeforeWriting) {
  auto result = apply(account_, {GetParam().build(account_, inbox_)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), GetParam().message);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 0);
  // A first successful delta writes a floor for notifications. Its absence shows that the refusal
  // came before that step, too.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM mail_notification_floors"), 0);
}

// The case names become part of the test names, where GoogleTest takes letters, digits and
// underscores; hence other_folder and not a phrase with spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailDeltaRefusalTest,
    ::testing::Values(
        RefusalCase{"overlap",
                    [](std::int64_t a, std::int64_t f) {
                      // The same id arrives and is removed in one delta, which leaves no way to
                      // tell which of the two holds.
                      return MailStoreTest::element(f, {MailStoreTest::envelope(a, "x", "INBOX", 1)}, {"x"});
                    },
                    "Invalid or overlapping server removal"},
        RefusalCase{"duplicate",
                    [](std::int64_t a, std::int64_t f) {
                      // The times differ, but the remote id decides what counts as a duplicate.
                      return MailStoreTest::element(f, {MailStoreTest::envelope(a, "x", "INBOX", 1),
                                                        MailStoreTest::envelope(a, "x", "INBOX", 2)});
                    },
                    "Duplicate message in server delta"},
        RefusalCase{"other_folder",
                    [](std::int64_t a, std::int64_t f) {
                      // The envelope says Archive while the delta is for the Inbox.
                      return MailStoreTest::element(f, {MailStoreTest::envelope(a, "x", "Archive", 1)});
                    },
                    "Envelope belongs to another folder or has invalid size"},
        RefusalCase{"negative_size",
                    [](std::int64_t a, std::int64_t f) {
                      auto e = MailStoreTest::envelope(a, "x", "INBOX", 1);
                      // As an unsigned number this is 2^64 - 1, beyond the 2^63 - 1 that a signed
                      // SQLite integer can hold.
                      e.size = static_cast<std::uint64_t>(-1);
                      return MailStoreTest::element(f, {e});
                    },
                    "Envelope belongs to another folder or has invalid size"},
        RefusalCase{"control_character",
                    [](std::int64_t a, std::int64_t f) {
                      // The tab inside the remote id is the control character that gets the
                      // reference refused.
                      return MailStoreTest::element(f, {MailStoreTest::envelope(a, "x\tz", "INBOX", 1)});
                    },
                    "Remote reference crosses an account boundary or is invalid"},
        RefusalCase{"token_changed",
                    [](std::int64_t a, std::int64_t f) {
                      // The folder has no token yet, so a delta that starts from "old" does not
                      // fit.
                      return MailStoreTest::element(f, {MailStoreTest::envelope(a, "x", "INBOX", 1)}, {},
                                                    "old");
                    },
                    "Folder sync token changed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MailDeltaTest, OutboundWorkBlocksInboundApplication) {
  // One waiting operation of the account is enough to refuse the delta, even though it names no
  // message of it.
  exec(db(), "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
                 std::to_string(account_) + ",'\"SetFlags\"','{}','pending',0)");
  auto result = apply(account_, {element(inbox_, {envelope(account_, "x", "INBOX", 1)})});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Outbound work appeared before inbound sync committed");
}

TEST_F(MailDeltaTest, NoticesOnlyAfterTheFirstSynchronisation) {
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "old", "INBOX", 10)})}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM mail_notifications"), 0);
  // The first delta stored old mail without a notification but left a floor. Setting it to 100
  // makes the times below decide.
  exec(db(), "UPDATE mail_notification_floors SET started_at=100");
  QP_ASSERT_OK(apply(
      account_,
      {element(inbox_, {envelope(account_, "early", "INBOX", 99), envelope(account_, "new", "INBOX", 100)},
               {}, "t1", "t2")}));
  // 99 lies before the floor and stays silent; 100 is exactly on it and is announced, so the limit
  // is inclusive.
  EXPECT_EQ(
      text(db(),
           "SELECT group_concat(m.remote_id) FROM mail_notifications n JOIN messages m ON m.id=n.message_id"),
      "new");
}

TEST_F(MailDeltaTest, StagedApplicationsDeferTheTotalsToTheNextRegularOne) {
  // The last argument marks the application as staged. The message is stored, and a settings row
  // records that the totals are still owed.
  auto staged = apply_server_mail_delta(
      store(), account_, {element(inbox_, {envelope(account_, "x", "INBOX", 1)})}, false, std::nullopt, true);
  ASSERT_TRUE(staged.has_value()) << staged.error().debug_string();
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM settings WHERE key LIKE 'internal.sync_staging.%'"), 1);
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 0);
  // A regular delta without any messages is enough to settle the totals and to take the marker
  // away.
  QP_ASSERT_OK(apply(account_, {element(inbox_, {})}));
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM settings WHERE key LIKE 'internal.sync_staging.%'"), 0);
}

// The regular application that ends a staging recounts the folders the staged chunks changed: the
// chunk's own and every folder its messages are members of, but no other. A marker left without that
// list (by an earlier version of the store) still has every folder of the account recounted.
TEST_F(MailDeltaTest, TheEndOfAStagingRecountsTheFoldersTheStagingChanged) {
  const std::int64_t other = add_folder(account_, "Other");
  // Counts the two settings a staging leaves for this account: the marker itself and the list of
  // folders to recount.
  const std::string keys = "SELECT count(*) FROM settings WHERE key IN ('internal.sync_staging." +
                           std::to_string(account_) + "','internal.sync_staging_folders." +
                           std::to_string(account_) + "')";
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "shared", "INBOX", 1)})}));
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" +
                 std::to_string(message_id(account_, "shared")) + "," + std::to_string(archive_) + ")");
  // The membership above was added with raw SQL, which leaves the counters alone, so the Archive's
  // are set by hand to match it.
  exec(db(), "UPDATE folders SET total_count=1,unread_count=1 WHERE id=" + std::to_string(archive_));
  // Totals no recount would keep: they show which folders were recounted.
  exec(db(), "UPDATE folders SET total_count=99,unread_count=99 WHERE id=" + std::to_string(other));
  const std::string before = std::to_string(inbox_) + ":1/1 " + std::to_string(archive_) + ":1/1 " +
                             std::to_string(other) + ":99/99";
  ASSERT_EQ(totals(), before);

  support::MailChanges chunk;
  // The known message comes again, now read. It is in the Inbox and in the Archive, so this one
  // change affects the unread count of both.
  auto seen = envelope(account_, "shared", "INBOX", 1);
  seen.flags.seen = true;
  chunk.messages = {seen, envelope(account_, "new", "INBOX", 2)};
  chunk.checkpoint = "t2";
  QP_ASSERT_OK(stage_server_headers(store(), account_, LocalId::from_row(inbox_), std::string("t1"), chunk));
  EXPECT_EQ(totals(), before) << "staged chunks leave the totals to the application that ends them";
  EXPECT_EQ(scalar(db(), keys), 2);

  QP_ASSERT_OK(apply(account_, {element(inbox_, {}, {}, std::string("t1"), "t2")}));
  // The Inbox has two messages with the new one unread. The Archive, which the chunk never named,
  // drops to no unread through the shared message. The impossible 99/99 shows that the third
  // folder was not touched.
  EXPECT_EQ(totals(), std::to_string(inbox_) + ":2/1 " + std::to_string(archive_) + ":1/0 " +
                          std::to_string(other) + ":99/99");
  EXPECT_EQ(scalar(db(), keys), 0);

  // The marker alone, without its list of folders. There is nothing to narrow the recount, so the
  // 99/99 must now become the true 0/0.
  exec(db(), "INSERT INTO settings VALUES('internal.sync_staging." + std::to_string(account_) + "','true')");
  QP_ASSERT_OK(apply(account_, {element(inbox_, {}, {}, std::string("t2"), "t3")}));
  EXPECT_EQ(totals(), std::to_string(inbox_) + ":2/1 " + std::to_string(archive_) + ":1/0 " +
                          std::to_string(other) + ":0/0");
  EXPECT_EQ(scalar(db(), keys), 0);
}

// Every staged chunk waits for the disk like every other commit: a power cut after a chunk's commit does
// not take back the headers already shown.
TEST_F(MailDeltaTest, EveryStagedChunkIsDurableWhenItCommits) {
  // Has to exist before the store is reopened below, since connections opened earlier would not be
  // counted.
  SyncCounter counter;
  reopen_store();  // the store's connections now go through the counter
  // The first commit into an empty log also waits for the log's header, whatever it asks for.
  QP_ASSERT_OK(apply(account_, {element(archive_, {})}));
  const auto inbox = LocalId::from_row(inbox_);
  for (int chunk = 0; chunk < 2; ++chunk) {
    SCOPED_TRACE(chunk);
    support::MailChanges changes;
    for (int i = 0; i < 3; ++i) {
      // Gives s0 to s2 in the first chunk and s3 to s5 in the second, so both commit new rows and
      // neither is a repeat.
      const int n = chunk * 3 + i;
      changes.messages.push_back(envelope(account_, "s" + std::to_string(n), "INBOX", n));
    }
    changes.checkpoint = "t1";
    // Reset right before the call, so the count of one belongs to this chunk's commit alone.
    counter.reset();
    QP_ASSERT_OK(stage_server_headers(store(), account_, inbox, std::nullopt, changes));
    EXPECT_EQ(counter.log_syncs(), 1);
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 6);
  // The chunks carried the checkpoint t1, but the folder still has no token. That is why the
  // second chunk could again be sent as starting from none.
  EXPECT_EQ(scalar(db(), "SELECT sync_token IS NULL FROM folders WHERE id=" + std::to_string(inbox_)), 1);
  auto writer = writer_connection(store());
  ASSERT_TRUE(writer.has_value());
  // In SQLite 2 means FULL, which in write-ahead logging waits for the log at each commit. The
  // staging must not leave the connection on a weaker setting.
  EXPECT_EQ(scalar(writer->db(), "PRAGMA synchronous"), 2);
}

// A large first synchronisation reaches the store in bounded chunks of new messages and flag updates;
// a chunk that would remove messages or exceeds the bound is refused before anything is written, and
// no chunk moves the folder's token: only the folder's regular application does.
TEST_F(MailDeltaTest, HeaderStagingTakesBoundedNonDestructiveChunksAndKeepsTheToken) {
  const auto inbox = LocalId::from_row(inbox_);
  // Makes consecutive messages beginning at the given number: a count of 5 from 200 gives s200 to
  // s204. The checkpoint is the same for every chunk and must never reach the folder.
  auto chunk_of = [&](int count, int first) {
    support::MailChanges chunk;
    for (int i = first; i < first + count; ++i)
      chunk.messages.push_back(envelope(account_, "s" + std::to_string(i), "INBOX", i));
    chunk.checkpoint = "t9";
    return chunk;
  };
  const auto refusal = StoreError::invalid("Header staging requires at most 200 non-destructive envelopes");
  auto too_many = chunk_of(200, 0);
  // Flag updates count towards the limit together with the messages: 200 and 1 make 201, one too
  // many.
  too_many.flag_updates.push_back(support::RemoteMessageUpdate{too_many.messages[0].remote, {}, {}});
  EXPECT_EQ(stage_server_headers(store(), account_, inbox, std::nullopt, too_many).error(), refusal);
  // A single removal is refused whatever the size of the chunk, with the same error as the
  // oversized one.
  auto removing = chunk_of(1, 0);
  removing.removed.push_back("gone");
  EXPECT_EQ(stage_server_headers(store(), account_, inbox, std::nullopt, removing).error(), refusal);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 0);

  // Exactly 200 is accepted. The next chunk starts at 200, so no id overlaps and the sum is 205.
  QP_ASSERT_OK(stage_server_headers(store(), account_, inbox, std::nullopt, chunk_of(200, 0)));
  QP_ASSERT_OK(stage_server_headers(store(), account_, inbox, std::nullopt, chunk_of(5, 200)));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 205);
  EXPECT_EQ(scalar(db(), "SELECT sync_token IS NULL FROM folders WHERE id=" + std::to_string(inbox_)), 1);
  // Staging does not move the token, but it does check it: a chunk that assumes t0 conflicts with
  // a folder that has none.
  auto moved_on = stage_server_headers(store(), account_, inbox, std::string("t0"), chunk_of(1, 300));
  ASSERT_FALSE(moved_on.has_value());
  EXPECT_EQ(moved_on.error(), StoreError::conflict("Folder sync token changed"));

  // An empty list of deltas succeeds but does not end the staging, as the total of 0 shows. It
  // takes a delta for the folder, below, to bring the total to 205 and the token to t2.
  auto nothing = apply_folder_deltas(store(), account_, {});
  ASSERT_TRUE(nothing.has_value()) << nothing.error().debug_string();
  EXPECT_TRUE(nothing->deferred_removals.empty());
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 0);
  QP_ASSERT_OK(apply_folder_deltas(store(), account_, {element(inbox_, {}, {}, std::nullopt, "t2")}));
  EXPECT_EQ(text(db(), "SELECT sync_token FROM folders WHERE id=" + std::to_string(inbox_)), "t2");
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(inbox_)), 205);
}

TEST_F(MailDeltaTest, LocalFoldersAndPreviewLimits) {
  const auto local = add_account("local");
  const auto folder = add_folder(local, "L1", "inbox");
  // Even a delta without messages is refused for a local account, so the account's kind is what
  // counts and not the content.
  auto refused = apply(local, {element(folder, {})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Server sync cannot overwrite Local Folders");

  std::vector<support::RemoteMessage> many;
  // 51 messages, one over the limit; dropping the last below gives exactly the 50 that are
  // accepted.
  for (int i = 0; i < 51; ++i) many.push_back(envelope(account_, "p" + std::to_string(i), "INBOX", i));
  auto too_many = apply_inbox_preview(store(), inbox_, many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "Inbox preview exceeds 50 messages");
  many.pop_back();
  QP_ASSERT_OK(apply_inbox_preview(store(), inbox_, many));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 50);
  // The list is empty, so neither its size nor its content can be the cause: a preview is refused
  // because this folder is not the inbox.
  auto archive_preview = apply_inbox_preview(store(), archive_, {});
  ASSERT_FALSE(archive_preview.has_value());
  EXPECT_EQ(archive_preview.error().kind(), StoreErrorKind::Forbidden);
}

}  // namespace
}  // namespace quillpost_store::testing
