// A user's flag change: applied locally at once, counted in the folder totals, and recorded in
// the journal in the form the replay claims.

#include "quillpost_store/parts/flag_changes.hpp"

#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"

namespace quillpost_store::testing {
namespace {

// Seeds one account with a and b in INBOX and c in Work, all unread. The tests bend this state
// with direct SQL where a case needs something the seeding does not give, and then call
// apply_flag_changes on it.
class FlagChangesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    work_ = add_folder(account_, "Work");
    auto applied =
        apply(account_,
              {element(inbox_, {envelope(account_, "a", "INBOX", 1), envelope(account_, "b", "INBOX", 2)}),
               element(work_, {envelope(account_, "c", "Work", 3)})});
    // A fatal failure here, in SetUp, also keeps the test body from running, so no test works on
    // half-seeded mail.
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }
  // Puts the counters of the account's folders into one string, ordered by id, so that two
  // snapshots can be compared as text. With ids 1 and 2, an inbox of three messages with one
  // unread and a Work folder with one read message would give "1:3/1 2:1/0".
  std::string totals() {
    return text(
        db(),
        "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM folders "
        "WHERE account_id=" +
            std::to_string(account_) + " ORDER BY id)");
  }
  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t work_ = 0;
};

TEST_F(FlagChangesTest, ChangeIsCountedAndQueuedForReplay) {
  // Gives a a revision that can be recognised again in the claimed target further down.
  exec(db(), "UPDATE messages SET remote_rev='r9' WHERE remote_id='a'");
  // c is also filed into the inbox.
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" +
                 std::to_string(message_id(account_, "c")) + "," + std::to_string(inbox_) + ")");
  // The direct insert above does not touch the counters. They must be brought up to date before
  // the flag change, or the later comparison would start from wrong numbers and fail for a reason
  // unrelated to the change.
  QP_ASSERT_OK(recount_folder_totals(db(), account_));
  quillpost_contracts::support::FlagsPatch patch;
  patch.seen = true;
  patch.flagged = true;
  auto accounts = apply_flag_changes(store(), {message_id(account_, "a"), message_id(account_, "c")}, patch);
  ASSERT_TRUE(accounts.has_value()) << accounts.error().debug_string();
  // Two messages were changed, but the account they share is reported once.
  EXPECT_EQ(*accounts, std::vector<std::int64_t>{account_});
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE seen=1 AND flagged=1"), 2);
  // The totals moved with the two messages exactly as a full recount computes them.
  const auto incremental = totals();
  // The recount overwrites the stored counters, so the snapshot of the incremental result has to
  // be taken before it.
  QP_ASSERT_OK(recount_folder_totals(db(), account_));
  EXPECT_EQ(incremental, totals());
  // The inbox now holds a, b and c; a and c have become seen, which leaves b as the one unread
  // message.
  EXPECT_EQ(scalar(db(), "SELECT unread_count FROM folders WHERE id=" + std::to_string(inbox_)), 1);

  // The column holds JSON text, so the double quotes are part of the stored value. The next check
  // cuts the payload from its "patch" member onwards; the last brace there closes the payload
  // itself, so patch must be its final member.
  EXPECT_EQ(text(db(), "SELECT kind FROM local_ops"), "\"SetFlags\"");
  // Every flag of the change is written, null where it stays as it is.
  EXPECT_EQ(text(db(), "SELECT substr(payload_json,instr(payload_json,'\"patch\"')) FROM local_ops"),
            R"("patch":{"seen":true,"flagged":true,"answered":null,"forwarded":null,"draft":null,)"
            R"("deleted":null,"junk":null}})");
  // The claim returns only its outcome; the operation it took is left in context.active. Claiming
  // through the replay's own code shows that it can read what the flag change wrote.
  send_replay::ReplayContext context{store(), account_, std::nullopt};
  auto claim = send_replay::claim_next_local_op(context);
  ASSERT_TRUE(claim.has_value()) << claim.error().debug_string();
  ASSERT_EQ(claim->kind, send_replay::ClaimOutcome::Kind::Claimed) << claim->error_text;
  // Both levels must be set before the targets are dereferenced below.
  ASSERT_TRUE(context.active && context.active->flag_change);
  const auto& targets = context.active->flag_change->targets;
  // One journal entry carries both messages, a before c as in the request, each with the server id
  // the replay needs.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].remote_id, "a");
  EXPECT_EQ(targets[0].remote_rev, std::optional<std::string>("r9"));
  EXPECT_EQ(targets[1].remote_id, "c");
  EXPECT_EQ(context.active->flag_change->patch, patch);
}

TEST_F(FlagChangesTest, RefusalsWriteNothing) {
  // A Local Folders message, written as server mail and then turned local.
  const auto local = add_account();
  const auto local_folder = add_folder(local, "Local");
  auto applied = apply(local, {element(local_folder, {envelope(local, "l1", "Local", 1)})});
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  exec(db(), "UPDATE accounts SET kind='local' WHERE id=" + std::to_string(local));
  exec(db(), "UPDATE messages SET remote_id=NULL WHERE remote_id='b'");
  // The local message l1 keeps its remote_id, so b is the one row this query can find. l1 is
  // looked up by that id again at the end.
  const auto unmapped = scalar(db(), "SELECT id FROM messages WHERE remote_id IS NULL");
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;

  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
    StoreError error;
  };
  // The list of 257 entries repeats a single id, so the limit of 256 applies to the entries as
  // given, not to distinct messages. The last two cases put the valid message a before the bad id,
  // to show that a good entry is not changed on its own.
  const Case cases[] = {
      {"none", {}, StoreError::invalid("Select between 1 and 256 messages")},
      {"too many", std::vector<std::int64_t>(257, message_id(account_, "a")),
       StoreError::invalid("Select between 1 and 256 messages")},
      {"no server mapping",
       {message_id(account_, "a"), unmapped},
       StoreError::conflict("Message has no server mapping")},
      {"unknown", {message_id(account_, "a"), 999999}, StoreError::not_found()},
  };
  for (const auto& c : cases) {
    auto result = apply_flag_changes(store(), c.ids, seen);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // Had a been written before the bad id beside it was noticed, this count would be 1. The request
  // succeeds or fails as a whole.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE seen=1"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM local_ops"), 0);

  // Local Folders mail changes without a journal row.
  auto done = apply_flag_changes(store(), {message_id(local, "l1")}, seen);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, std::vector<std::int64_t>{local});
  EXPECT_EQ(scalar(db(), "SELECT seen FROM messages WHERE remote_id='l1'"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM local_ops"), 0);
}

// Refusals that come from the state of the message or of its account; each leaves everything as it was.
TEST_F(FlagChangesTest, StateRefusalsWriteNothing) {
  // Kept as text because it is spliced into the SQL of several cases.
  const auto a = std::to_string(message_id(account_, "a"));
  struct Case {
    const char* what;
    std::string setup;
    quillpost_contracts::support::FlagsPatch patch;
    StoreError error;
  };
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  quillpost_contracts::support::FlagsPatch deleted;
  deleted.deleted = true;
  // Sets both the draft column and a $.draft object in the sidecar. The json() call makes SQLite
  // store an object; without it the value would become a quoted string.
  const std::string draft =
      "UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',json("
      "'{\"version\":1,\"revision\":1}')) WHERE id=" +
      a;
  // The patches differ on purpose: a managed draft refuses deletion, while one queued for sending
  // refuses even the seen flag. In the first case the job row is inserted before the message
  // points to it, so the reference has a row to refer to.
  const std::vector<Case> cases = {
      {"held by a job",
       "INSERT INTO jobs(id,kind,source_json,target_json,options_json,total,created_at,updated_at) VALUES("
       "50,'\"MoveMessages\"','{}','{}','{}',1,0,0); UPDATE messages SET in_flight_job_id=50 WHERE id=" +
           a,
       seen, StoreError::conflict("Message is being transferred; cancel its job or wait for completion")},
      {"managed draft deleted", draft, deleted,
       StoreError::conflict("Use the draft send or discard operation")},
      {"managed draft queued for sending",
       draft +
           "; UPDATE messages SET "
           "sidecar_json=json_set(sidecar_json,'$.submission','9') WHERE id=" +
           a,
       seen, StoreError::conflict("Draft is queued for sending or discard and cannot be edited")},
      {"account being removed",
       "INSERT INTO settings(key,value_json) VALUES('internal.account_removal." + std::to_string(account_) +
           "','1')",
       seen, StoreError::conflict("This account is being removed")},
  };
  // The cases share one message, so each round must undo its own setup. A hold or removal mark
  // left behind would make the next case fail with the wrong error.
  for (const auto& c : cases) {
    exec(db(), c.setup);
    auto result = apply_flag_changes(store(), {message_id(account_, "a")}, c.patch);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    // Covers both patches in use, since one case sets deleted and the others set seen.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE seen=1 OR deleted=1"), 0) << c.what;
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM local_ops"), 0) << c.what;
    // The messages let go of the job before the jobs are deleted, the reverse of the order in
    // which the setup built them.
    exec(db(),
         "UPDATE messages SET in_flight_job_id=NULL,draft=0,sidecar_json=json_remove(sidecar_json,'$.draft',"
         "'$.submission'); DELETE FROM jobs; DELETE FROM settings WHERE key LIKE "
         "'internal.account_removal.%'");
  }
}

// A message that already carries the flags is left alone: no write, no replay, no notice, and its
// account is not among the changed ones.
TEST_F(FlagChangesTest, AMessageThatAlreadyCarriesTheFlagsIsLeftAlone) {
  exec(db(), "UPDATE messages SET seen=1 WHERE remote_id='a'");
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  // Subscribes before the call, so that a notice sent during it would be waiting in the receiver
  // when try_recv looks.
  auto receiver = store().subscribe_changes();
  auto accounts = apply_flag_changes(store(), {message_id(account_, "a")}, seen);
  ASSERT_TRUE(accounts.has_value()) << accounts.error().debug_string();
  // Having nothing to change is a success with an empty list, not an error.
  EXPECT_TRUE(accounts->empty());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM local_ops"), 0);
  EXPECT_FALSE(receiver.try_recv());
}

TEST_F(FlagChangesTest, StaleTotalsNeverGoNegative) {
  // Totals written by an older program that did not count these messages.
  exec(db(), "UPDATE folders SET total_count=0,unread_count=0");
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  // Message a is unread but the stored count is already 0, so plainly subtracting one would give
  // -1.
  auto applied = apply_flag_changes(store(), {message_id(account_, "a")}, seen);
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  // The minimum over the folders would expose a negative count in whichever folder it occurred.
  EXPECT_EQ(scalar(db(), "SELECT min(unread_count) FROM folders"), 0);
  // The folder row must also still be readable after the change.
  auto folder = get_folder(store(), inbox_);
  ASSERT_TRUE(folder.has_value()) << folder.error().debug_string();
}

}  // namespace
}  // namespace quillpost_store::testing
