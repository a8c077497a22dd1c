// Removing a message row for good: the checks a cache eviction and the source step of a verified move
// make before anything goes, and what a removal takes with it (thread, blob reference, notice).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/local_storage.hpp"
#include "quillpost_store/parts/transfer_journal.hpp"

namespace quillpost_store::testing {
namespace {

// Message, blob, thread and job rows are written straight into the database with SQL, so that a
// removal starts from an exactly known state. The store's removal functions then run against those
// rows, and the tests read the tables, the returned error or the change notice to see the effect.
// Refused removals must leave the row and its blob reference as they were. Successful ones must
// release the blob, drop a thread left empty and announce the change. The same search terms go
// with every removal.
const SearchDocument kTerms{"Hello", "alice@example.org", "bob@example.org", "", ""};

// The members are public because the case table's lambdas reach them through a MessageRemovalTest
// reference, which protected access would not allow from inside a test body.
class MessageRemovalTest : public MailStoreTest {
 public:
  void SetUp() override {
    MailStoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // inserts below would still run on a half-built fixture.
    if (HasFatalFailure()) return;
    local = add_account("local");
    server = add_account("imap");
    local_inbox = add_folder(local, "local-inbox", "inbox");
    server_inbox = add_folder(server, "INBOX", "inbox");
    exec(db(), "INSERT INTO categories(id,name,colour) VALUES(1,'Red','#f00')");
  }

  /// A message with cached content (its own blob, one reference) in its own thread unless one is given.
  std::int64_t add_message(std::int64_t account, std::int64_t folder,
                           std::optional<std::int64_t> thread = {}) {
    const std::int64_t id = next_id++;
    // The blob literal needs 64 hex digits for 32 bytes: 62 zeros and two digits from the id. Id
    // 10 ends in 0a and id 16 in 10. From 256 on, the id would take three digits and the literal
    // would be malformed.
    const std::string hash = "x'" + std::string(62, '0') + (id < 16 ? "0" : "") + hex(id) + "'";
    if (!thread) {
      exec(db(), "INSERT INTO threads(id,account_id) VALUES(" + std::to_string(id) + "," +
                     std::to_string(account) + ")");
      // A new thread takes the message's own id, so a test can look up the thread by the id of its
      // first message.
      thread = id;
    }
    exec(db(), "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(" + hash + ",4,4,1,0)");
    exec(db(),
         "INSERT INTO messages(id,account_id,folder_id,remote_id,received_at,from_json,thread_id,blob_hash,"
         "fingerprint,body_cached) VALUES(" +
             std::to_string(id) + "," + std::to_string(account) + "," + std::to_string(folder) + ",'r" +
             std::to_string(id) + "',0,'[]'," + std::to_string(*thread) + "," + hash + "," + hash + ",1)");
    return id;
  }

  /// A move job holding `message`, its one item at `state`.
  std::int64_t add_move(std::int64_t message, const std::string& state,
                        const std::string& job_state = "running") {
    // The quotes are part of the string, since it is pasted into the SQL as a complete text
    // literal for both source and target.
    const std::string scope = "'{\"account_id\":\"" + std::to_string(local) + "\"}'";
    exec(db(),
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(40,"
         "'\"MoveMessages\"'," +
             scope + "," + scope + ",'" + job_state + "',0,0)");
    // The item copies the message's blob hash as its fingerprint, so a fresh move matches its
    // source until a test changes one of them.
    exec(db(),
         "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) SELECT "
         "40,0,'message',id,blob_hash,'" +
             state + "' FROM messages WHERE id=" + std::to_string(message));
    // The message must also point back at the job. This mark makes it count as being transferred
    // even when the caller names no move.
    exec(db(), "UPDATE messages SET in_flight_job_id=40 WHERE id=" + std::to_string(message));
    return 40;
  }

  // Lowercase hex without leading zeros, built from the last digit forward: 26 gives a, then 1 in
  // front, so 1a. Zero gives an empty string.
  static std::string hex(std::int64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (; value > 0; value /= 16) out.insert(out.begin(), digits[value % 16]);
    return out;
  }

  std::int64_t rows(const std::string& table, std::int64_t id) {
    return scalar(db(), "SELECT count(*) FROM " + table + " WHERE id=" + std::to_string(id));
  }

  std::int64_t next_id = 10;
  std::int64_t local = 0, server = 0, local_inbox = 0, server_inbox = 0;
};

TEST_F(MessageRemovalTest, RefusalsLeaveTheMessageInPlace) {
  struct Case {
    std::string what;
    // Each case builds its own message and returns the id, so the loop can run the same checks on
    // all of them.
    std::function<std::int64_t(MessageRemovalTest&)> arrange;
    ChangeKind kind;
    bool with_move;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mail kept only here is never evicted",
       [](MessageRemovalTest& t) { return t.add_message(t.local, t.local_inbox); }, ChangeKind::Evicted,
       false, "Message is protected from cache eviction"},
      {"flagged mail is not evicted",
       [](MessageRemovalTest& t) {
         // The server account matters here: a local message would be refused with the same text,
         // and the flag would go untested.
         auto id = t.add_message(t.server, t.server_inbox);
         exec(t.db(), "UPDATE messages SET flagged=1 WHERE id=" + std::to_string(id));
         return id;
       },
       ChangeKind::Evicted, false, "Message is protected from cache eviction"},
      {"categorised mail is not evicted",
       [](MessageRemovalTest& t) {
         auto id = t.add_message(t.server, t.server_inbox);
         exec(t.db(),
              "INSERT INTO message_categories(message_id,category_id) VALUES(" + std::to_string(id) + ",1)");
         return id;
       },
       ChangeKind::Evicted, false, "Message is protected from cache eviction"},
      {"mail a pending operation names is not evicted",
       [](MessageRemovalTest& t) {
         auto id = t.add_message(t.server, t.server_inbox);
         // The operation refers to the message by its remote id, r followed by the row id, as
         // add_message stored it.
         exec(t.db(), "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
                          std::to_string(t.server) + ",'\"SetFlags\"','{\"messages\":[{\"remote_id\":\"r" +
                          std::to_string(id) + "\"}]}','pending',0)");
         return id;
       },
       ChangeKind::Evicted, false, "Message is protected from cache eviction"},
      {"a move whose copy is not verified keeps its source",
       [](MessageRemovalTest& t) {
         auto id = t.add_message(t.local, t.local_inbox);
         t.add_move(id, "imported");
         return id;
       },
       ChangeKind::Removed, true, "Source deletion requires an active verified move"},
      {"a paused move keeps its source",
       [](MessageRemovalTest& t) {
         auto id = t.add_message(t.local, t.local_inbox);
         t.add_move(id, "verified", "paused");
         return id;
       },
       ChangeKind::Removed, true, "Source deletion requires an active verified move"},
      {"a verified item whose source changed since keeps it",
       [](MessageRemovalTest& t) {
         auto id = t.add_message(t.local, t.local_inbox);
         t.add_move(id, "verified");
         // The item is verified and its job is running, so the changed fingerprint is the only
         // thing left to refuse.
         exec(t.db(), "UPDATE job_items SET fingerprint=x'00'");
         return id;
       },
       ChangeKind::Removed, true, "Source deletion requires an active verified move"},
      {"a message a job holds goes only as that job's source",
       [](MessageRemovalTest& t) {
         auto id = t.add_message(t.local, t.local_inbox);
         // This move would be good enough to delete its source, but the call below passes no move
         // item, so the job's hold on the message decides.
         t.add_move(id, "verified");
         return id;
       },
       ChangeKind::Removed, false, "Message is being transferred; cancel its job or wait for completion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Jobs use the fixed id 40, so the previous case's rows must go before the next insert. Items
    // are deleted ahead of the job they belong to.
    exec(db(), "DELETE FROM job_items; DELETE FROM jobs; DELETE FROM local_ops");
    const std::int64_t id = c.arrange(*this);
    std::optional<VerifiedMoveItem> move;
    if (c.with_move) move = VerifiedMoveItem{40, 0};
    auto removed = remove_message(store(), id, kTerms, c.kind, move);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(removed.error().message(), c.message);
    EXPECT_EQ(rows("messages", id), 1);
    // The blob is found through the message, so this also shows that the row still refers to its
    // content.
    EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs WHERE hash=(SELECT blob_hash FROM messages WHERE id=" +
                               std::to_string(id) + ")"),
              1);
  }
  // An unknown id is reported as not found rather than as a conflict. The cases above used ids 10
  // to 17, so 999 is free.
  EXPECT_EQ(remove_message(store(), 999, kTerms, ChangeKind::Removed).error(), StoreError::not_found());
}

TEST_F(MessageRemovalTest, ARemovalTakesItsThreadWhenEmptyAndGivesItsContentBack) {
  const auto first = add_message(server, server_inbox);
  const auto second = add_message(server, server_inbox, first);
  // Subscribing before the removal is needed for its notice to reach this receiver.
  auto receiver = store().subscribe_changes();

  ASSERT_TRUE(remove_message(store(), second, kTerms, ChangeKind::Evicted));
  EXPECT_EQ(rows("messages", second), 0);
  EXPECT_EQ(rows("threads", first), 1) << "another message is left in the thread";
  // The released blob row stays in the table with a count of zero; the other message's blob still
  // has its one reference.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs WHERE refcount=0"), 1);
  auto change = receiver.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->scope, ChangeScope::Messages);
  EXPECT_EQ(change->kind, ChangeKind::Evicted);
  EXPECT_EQ(change->account, LocalId::from_row(server));
  EXPECT_EQ(change->folder, LocalId::from_row(server_inbox));
  EXPECT_EQ(change->ids, std::vector<LocalId>{LocalId::from_row(second)});

  // With the second message gone this is the thread's last one, so the thread goes too.
  ASSERT_TRUE(remove_message(store(), first, kTerms, ChangeKind::Removed));
  EXPECT_EQ(rows("threads", first), 0);
}

TEST_F(MessageRemovalTest, TheVerifiedSourceOfAMoveLeavesThroughItsItem) {
  const auto source = add_message(local, local_inbox);
  const auto archive = add_folder(local, "local-archive");
  auto created = transfers::create_message_transfer(store(), {source}, archive, true);
  ASSERT_TRUE(created) << created.error().debug_string();
  const std::int64_t job = created->id.value();
  // The copy step is skipped by setting its outcome directly: a running job and a verified item
  // whose fingerprint equals the source's current blob hash.
  exec(db(),
       "UPDATE jobs SET state='running'; UPDATE job_items SET state='verified',fingerprint=(SELECT blob_hash "
       "FROM messages WHERE id=" +
           std::to_string(source) + ")");
  // The job has one item, at position 0, so position 1 does not exist. The message must survive
  // this call for the next one to succeed.
  EXPECT_EQ(remove_moved_source_message(store(), job, 1, kTerms).error(), StoreError::not_found());
  auto removed = remove_moved_source_message(store(), job, 0, kTerms);
  ASSERT_TRUE(removed) << removed.error().debug_string();
  EXPECT_EQ(rows("messages", source), 0);
  // This reads the folder's stored count, which has to follow the removal down to zero.
  EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(local_inbox)), 0);
}

}  // namespace
}  // namespace quillpost_store::testing
