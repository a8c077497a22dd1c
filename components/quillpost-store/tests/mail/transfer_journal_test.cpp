// The checkpoints of a mail transfer item: which step may follow which, what a refused step leaves
// behind, and who holds the staged source bytes (one blob reference per staged item) at each point.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "mail_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/transfer_journal.hpp"
#include "quillpost_store/parts/transfer_plan.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace qt = quillpost_store::transfers;
using quillpost_contracts::model::JobState;

// The source message as its server would deliver it. Its length is written into the message row
// and its fingerprint names the staged blob, so tests that need a mismatch change these bytes by
// one character.
const std::string kRaw = "Subject: Hello\r\nMessage-ID: <a@example.org>\r\n\r\nBody\r\n";

// Holds two accounts with an inbox each and one message in the first. Jobs are started on that
// message, and the helpers read the three things a step may change: the item's checkpoint, the
// references on the staged bytes and the job that holds the message.
class TransferJournalTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the lines below would go on with a store that was not opened.
    if (HasFatalFailure()) return;
    account = add_account("imap");
    other = add_account("imap");
    inbox = add_folder(account, "INBOX", "inbox");
    target = add_folder(other, "INBOX", "inbox");
    auto applied = apply(account, {element(inbox, {envelope(account, "m1", "INBOX", 1'700'000'000)})});
    ASSERT_TRUE(applied) << applied.error().debug_string();
    message = message_id(account, "m1");
    // The plan records the row's size and staging compares the bytes with it. The envelope's own
    // size would not fit kRaw, and staging would be refused.
    exec(db(),
         "UPDATE messages SET size=" + std::to_string(kRaw.size()) + " WHERE id=" + std::to_string(message));
  }

  // Starts a job for the fixture's message into the other account's inbox. A failure is reported
  // without ending the test, since a fatal assertion cannot be used in a function that returns a
  // value; the id is then 0.
  std::int64_t start(bool move) {
    auto job = qt::create_message_transfer(store(), {message}, target, move);
    EXPECT_TRUE(job) << (job ? "" : job.error().debug_string());
    return job ? job->id.value() : 0;
  }

  std::string item_state(std::int64_t job) {
    auto journal = qt::load_transfer_journal(store(), job);
    EXPECT_TRUE(journal) << (journal ? "" : journal.error().debug_string());
    return journal ? journal->items.at(0).state : std::string();
  }

  /// The references the blob store counts for the staged bytes (0 once nobody holds them).
  std::int64_t staged_references() {
    // The blob table is keyed by the fingerprint of the content, so the row can be found without
    // asking the job. A blob that was never stored and one whose count fell to 0 both read as 0.
    const auto f = quillpost_contracts::identity::fingerprint_of(kRaw);
    auto stmt = quillpost_store::testing::raw_sql(db()).prepare(
        "SELECT COALESCE((SELECT refcount FROM blobs WHERE hash=?1),0)");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(BlobParam{std::span<const std::uint8_t>(f.bytes.data(), f.bytes.size())}));
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return *stmt->get<std::int64_t>(0);
  }

  std::int64_t in_flight() {
    // A message that no job holds has NULL here, read as 0, so it can be compared with job ids
    // directly.
    return scalar(db(),
                  "SELECT COALESCE(in_flight_job_id,0) FROM messages WHERE id=" + std::to_string(message));
  }

  std::int64_t account = 0, other = 0, inbox = 0, target = 0, message = 0;
};

using Step = std::function<std::expected<void, StoreError>(const Store&, std::int64_t)>;

// Makes a step that stages the given bytes for the job's first item. The bytes are captured by
// value because the step runs long after this call, and the fingerprint that staging returns is
// dropped so that it fits the common step type.
Step stage(std::string raw = kRaw) {
  return [raw](const Store& s, std::int64_t job) -> std::expected<void, StoreError> {
    QP_CHECK(qt::stage_transfer_item(s, job, 0, raw));
    return {};
  };
}
/// A receipt from the job's destination account.
std::optional<quillpost_contracts::identity::RemoteRef> receipt_of(const Store& s, std::int64_t job,
                                                                   std::string remote_id) {
  // The account is read from the job itself, since a receipt from another account is refused.
  auto read = qt::get_job(s, job);
  EXPECT_TRUE(read) << (read ? "" : read.error().debug_string());
  if (!read) return std::nullopt;
  return quillpost_contracts::identity::RemoteRef{read->target.account_id, std::move(remote_id),
                                                  std::nullopt};
}
using Checkpoint = qt::TransferCheckpoint;
// The receipt is made when the step runs, not when it is built: the case tables are filled before
// their jobs exist.
Step imported(std::string remote_id = "copy-1") {
  return [remote_id](const Store& s, std::int64_t job) {
    return qt::advance_transfer_item(s, job, 0, Checkpoint::Staged, Checkpoint::Imported,
                                     receipt_of(s, job, remote_id));
  };
}
Step verified() {
  return [](const Store& s, std::int64_t job) {
    return qt::advance_transfer_item(s, job, 0, Checkpoint::Imported, Checkpoint::Verified, std::nullopt);
  };
}
Step source_deleted() {
  return [](const Store& s, std::int64_t job) {
    return qt::advance_transfer_item(s, job, 0, Checkpoint::Verified, Checkpoint::SourceDeleted,
                                     std::nullopt);
  };
}
// A copy finishes from verified; a move's source row is taken away first, as the engine does.
Step complete(bool remove) {
  // Staying with the two halves matters for a move: complete_message_move takes the source row
  // away, and only the checkpoint step after it marks the item done. With remove set to false the
  // first half is left out, which the cases use on a move to show that it cannot finish from
  // verified.
  return [remove](const Store& s, std::int64_t job) -> std::expected<void, StoreError> {
    if (!remove) {
      return qt::advance_transfer_item(s, job, 0, Checkpoint::Verified, Checkpoint::Done, std::nullopt);
    }
    QP_CHECK(qt::complete_message_move(s, job, 0));
    return qt::advance_transfer_item(s, job, 0, Checkpoint::SourceDeleted, Checkpoint::Done, std::nullopt);
  };
}

// One step tried on a fresh job, after the steps that bring the item to its starting checkpoint,
// with the checkpoint and the number of references expected afterwards, whether or not the step
// succeeds.
struct StepCase {
  const char* name;
  bool move;
  std::vector<Step> before;  // steps that must succeed first
  Step step;
  std::string error;  // empty: the step succeeds
  std::string state_after;
  std::int64_t references_after;
};

TEST_F(TransferJournalTest, CheckpointsFollowTheirOrderAndARefusedStepLeavesNothingBehind) {
  // The references tell who holds the bytes: 1 from staging until the item is done, 0 before and
  // after. Staging twice would leave 2 if the refused second call kept its own, and the count of 1
  // shows that it does not. The one case that deletes the source stands last, because the loop
  // cannot reuse the message after it.
  const std::vector<StepCase> cases = {
      {"staging keeps the bytes", false, {}, stage(), "", "staged", 1},
      {"staging twice gives the second reference back",
       false,
       {stage()},
       stage(),
       "Transfer checkpoint changed",
       "staged",
       1},
      {"bytes are compared with the plan before the checkpoint",
       false,
       {stage()},
       stage(kRaw + "x"),
       "Source MIME changed before transfer staging",
       "staged",
       1},
      {"bytes of another length are another message",
       false,
       {},
       stage(kRaw + "x"),
       "Source MIME changed before transfer staging",
       "pending",
       0},
      {"no import before staging", false, {}, imported(), "Transfer checkpoint changed", "pending", 0},
      {"no verification before the import",
       false,
       {stage()},
       verified(),
       "Transfer checkpoint changed",
       "staged",
       1},
      {"the source stays until the copy is verified",
       true,
       {stage(), imported()},
       source_deleted(),
       "Transfer checkpoint changed",
       "imported",
       1},
      {"an unverified copy does not finish",
       false,
       {stage(), imported()},
       complete(false),
       "Transfer checkpoint changed",
       "imported",
       1},
      {"a verified copy finishes and gives the bytes back",
       false,
       {stage(), imported(), verified()},
       complete(false),
       "",
       "done",
       0},
      {"a finished item takes no further step",
       false,
       {stage(), imported(), verified(), complete(false)},
       verified(),
       "Transfer checkpoint changed",
       "done",
       0},
      {"a move's source stays until its deletion is confirmed",
       true,
       {stage(), imported(), verified()},
       complete(true),
       "Source cleanup has not been confirmed",
       "verified",
       1},
      {"a copy never deletes its source",
       false,
       {stage(), imported(), verified()},
       source_deleted(),
       "Invalid transfer checkpoint transition",
       "verified",
       1},
      {"a move does not finish before its source is deleted",
       true,
       {stage(), imported(), verified()},
       complete(false),
       "Invalid transfer checkpoint transition",
       "verified",
       1},
      {"a move deletes its source after verification",
       true,
       {stage(), imported(), verified()},
       source_deleted(),
       "",
       "source_deleted",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t job = start(c.move);
    for (const auto& step : c.before) ASSERT_TRUE(step(store(), job));
    auto done = c.step(store(), job);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << (done ? "" : done.error().debug_string());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
    }
    EXPECT_EQ(item_state(job), c.state_after);
    EXPECT_EQ(staged_references(), c.references_after);
    // The item's job holds the message until the item is done, also after a refused step. A step
    // that let go too early would allow a second job to take the message.
    EXPECT_EQ(in_flight(), c.state_after == "done" ? 0 : job);
    // Let the next case start from a free message and no held bytes.
    (void)qt::control_transfer(store(), job, JobState::Cancelled);
    // An item whose source is already deleted cannot be skipped by a cancellation. It has to be
    // completed first, or settling would be refused.
    if (item_state(job) == "source_deleted") {
      ASSERT_TRUE(complete(true)(store(), job));
    }
    ASSERT_TRUE(qt::finish_cancelled_transfer(store(), job));
    if (c.state_after == "source_deleted") {
      message = 0;
      break;  // the source row is gone
    }
    ASSERT_EQ(staged_references(), 0);
  }
}

// Both ways of stopping an item record its checkpoint as the reason. They differ in the bytes: a
// failed item may be retried and keeps them, a skipped one is over and lets them go.
TEST_F(TransferJournalTest, AFailedItemKeepsItsStagedBytesASkippedOneGivesThemBack) {
  // The failed round comes first and ends with a cancellation that frees the message, so the
  // skipped round can start a job on the same one.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipped" : "failed");
    const std::int64_t job = start(true);
    ASSERT_TRUE(stage()(store(), job));
    EXPECT_EQ(qt::count_transfer_attempt(store(), job, 0), 1u);
    ASSERT_TRUE(qt::fail_transfer_item(store(), job, 0, Checkpoint::Staged, "It broke", skip));
    // A settled item takes no further attempt, and the caller learns so.
    EXPECT_EQ(qt::count_transfer_attempt(store(), job, 0),
              std::unexpected(StoreError::conflict("Transfer item already settled")));
    auto journal = qt::load_transfer_journal(store(), job);
    ASSERT_TRUE(journal);
    const auto& item = journal->items.at(0);
    EXPECT_EQ(item.state, skip ? "skipped" : "failed");
    EXPECT_EQ(item.reason, "staged");
    // The fingerprint in the item row stands for the reference the item holds, so it is there
    // exactly when the bytes are still held.
    EXPECT_EQ(item.fingerprint.has_value(), !skip);
    EXPECT_EQ(staged_references(), skip ? 0 : 1);
    if (!skip) {
      // A retry continues from the staged bytes; cancelling instead gives them back.
      ASSERT_TRUE(qt::finish_message_transfer(store(), job));
      // The job is closed as finished first. A retry can therefore reopen a job that had ended,
      // and the item goes on from staged, not from pending.
      ASSERT_TRUE(qt::retry_failed_items(store(), job));
      EXPECT_EQ(item_state(job), "staged");
      EXPECT_EQ(staged_references(), 1);
      ASSERT_TRUE(qt::control_transfer(store(), job, JobState::Cancelled));
      ASSERT_TRUE(qt::finish_cancelled_transfer(store(), job));
      EXPECT_EQ(staged_references(), 0);
      EXPECT_EQ(in_flight(), 0);
    }
  }
}

TEST_F(TransferJournalTest, SettlingACancelledMoveWaitsForAConfirmedSourceDeletion) {
  const std::int64_t job = start(true);
  // Brings the item to the point where the server has deleted the source but the local row still
  // stands. From here the item can no longer be skipped: the copy is the remaining one, and the
  // row has to follow.
  for (const auto& step : {stage(), imported(), verified(), source_deleted()})
    ASSERT_TRUE(step(store(), job));
  ASSERT_TRUE(qt::control_transfer(store(), job, JobState::Cancelled));
  auto settled = qt::finish_cancelled_transfer(store(), job);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().message(), "Finish confirmed source cleanup before settling cancellation");
  EXPECT_EQ(item_state(job), "source_deleted");

  // A move whose job no longer names where it went leaves its source alone.
  const std::string job_row = " WHERE id=" + std::to_string(job);
  // Keeps the destination folders as JSON text so that the job can be repaired after the first
  // refusal. The refusals below run on one job in turn, so each change has to be undone before the
  // next.
  const std::string target_folders =
      text(db(), "SELECT json_extract(target_json,'$.folder_ids') FROM jobs" + job_row);
  // With an empty folder list the move cannot tell where the message went, and the source row must
  // not be removed on that basis.
  exec(db(), "UPDATE jobs SET target_json=json_set(target_json,'$.folder_ids',json('[]'))" + job_row);
  EXPECT_EQ(qt::complete_message_move(store(), job, 0),
            std::unexpected(StoreError::invalid("Missing target folder")));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(message)), 1);
  exec(db(), "UPDATE jobs SET target_json=json_set(target_json,'$.folder_ids',json('" + target_folders +
                 "'))" + job_row);

  // A source is not removed without the search document it was indexed with.
  const std::string row = " WHERE id=" + std::to_string(message);
  // The sidecar is saved in a temporary table and copied back within SQL, which avoids quoting its
  // JSON by hand.
  exec(db(), "CREATE TEMP TABLE kept_sidecar AS SELECT sidecar_json FROM messages" + row);
  exec(db(), "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.index')" + row);
  auto unindexed = qt::complete_message_move(store(), job, 0);
  ASSERT_FALSE(unindexed);
  EXPECT_EQ(unindexed.error().message(), "Missing source search index");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(message)), 1);
  EXPECT_EQ(item_state(job), "source_deleted");
  // The refusal leaves the checkpoint and the staged bytes in place, so the same call can be
  // repeated once the row is whole again.
  EXPECT_EQ(staged_references(), 1);
  exec(db(), "UPDATE messages SET sidecar_json=(SELECT sidecar_json FROM kept_sidecar)" + row);

  // Completing the item first removes the source row; then the job settles as cancelled.
  ASSERT_TRUE(complete(true)(store(), job));
  settled = qt::finish_cancelled_transfer(store(), job);
  ASSERT_TRUE(settled) << settled.error().debug_string();
  EXPECT_EQ(qt::get_job(store(), job)->state, JobState::Cancelled);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(message)), 0);
  EXPECT_EQ(staged_references(), 0);
}

TEST_F(TransferJournalTest, CancellingSkipsUnfinishedItemsAtTheirCheckpoint) {
  const std::int64_t job = start(false);
  for (const auto& step : {stage(), imported()}) ASSERT_TRUE(step(store(), job));
  ASSERT_TRUE(qt::control_transfer(store(), job, JobState::Cancelled));
  // A fixed time in the past makes a later write visible. Had settling stamped the job with the
  // current time, the check below would not find 1700000000.
  exec(db(), "UPDATE jobs SET updated_at=1700000000 WHERE id=" + std::to_string(job));
  auto settled = qt::finish_cancelled_transfer(store(), job);
  ASSERT_TRUE(settled) << settled.error().debug_string();
  EXPECT_EQ(qt::get_job(store(), job)->progress.skipped, 1u);
  // The job still shows when it was cancelled.
  EXPECT_EQ(scalar(db(), "SELECT updated_at FROM jobs WHERE id=" + std::to_string(job)), 1700000000);
  auto journal = qt::load_transfer_journal(store(), job);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->items.at(0).state, "skipped");
  // The reason keeps the checkpoint reached, here imported, so the journal still shows that a copy
  // was placed at the destination before the job was cancelled.
  EXPECT_EQ(journal->items.at(0).reason, "imported");
  EXPECT_EQ(journal->items.at(0).last_error, "Transfer cancelled");
  EXPECT_EQ(staged_references(), 0);
  EXPECT_EQ(in_flight(), 0);
}

TEST_F(TransferJournalTest, AJobWithNothingLeftEndsDoneAndSaysWhenSomeMessagesDidNotMakeIt) {
  const std::string notice = "Some messages were not transferred. Review failed or skipped items.";
  // The way the single item ends, and the text the finished job is then expected to carry: none
  // when the item was copied, the notice when it failed or was skipped.
  struct Case {
    const char* name;
    Step end;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"copied", complete(false), std::nullopt},
      {"failed",
       [](const Store& s, std::int64_t job) {
         return qt::fail_transfer_item(s, job, 0, Checkpoint::Pending, "Broke", false);
       },
       notice},
      {"skipped",
       [](const Store& s, std::int64_t job) {
         return qt::fail_transfer_item(s, job, 0, Checkpoint::Pending, "Too big", true);
       },
       notice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t job = start(false);
    if (std::string(c.name) == "copied") {
      // Only the copied case has to pass the earlier checkpoints; the other two stop an item that
      // is still pending.
      for (const auto& step : {stage(), imported(), verified()}) ASSERT_TRUE(step(store(), job));
    }
    ASSERT_TRUE(c.end(store(), job));
    auto finished = qt::finish_message_transfer(store(), job);
    ASSERT_TRUE(finished) << finished.error().debug_string();
    auto settled = qt::get_job(store(), job);
    ASSERT_TRUE(settled);
    // The job ends as done in all three cases, also when nothing was transferred. The error text
    // is what tells the user about a message left behind.
    EXPECT_EQ(settled->state, JobState::Done);
    EXPECT_EQ(settled->error, c.error);
    // A failed item still holds its message for a retry; a copied or skipped one is over.
    const bool failed = std::string(c.name) == "failed";
    EXPECT_EQ(in_flight(), failed ? job : 0);
    // A finished job is final for pause and resume; cancelling it gives back what a failed item kept.
    EXPECT_EQ(qt::control_transfer(store(), job, JobState::Paused).error().message(),
              "Transfer already finished");
    // Unlike pause and resume, a cancellation is accepted after the end. It frees the message held
    // by the failed item, without which the next case could not start its job.
    ASSERT_TRUE(qt::control_transfer(store(), job, JobState::Cancelled));
    ASSERT_TRUE(qt::finish_cancelled_transfer(store(), job));
    EXPECT_EQ(in_flight(), 0);
  }

  // A paused job keeps its state and text, even with nothing left to do.
  const std::int64_t paused = start(false);
  // The item has failed, so no work is left and finishing is allowed. The call succeeds, but the
  // pause and its reason stay visible instead of being replaced by done and the general notice.
  ASSERT_TRUE(qt::fail_transfer_item(store(), paused, 0, Checkpoint::Pending, "Broke", false));
  ASSERT_TRUE(qt::pause_transfer(store(), paused, "Signed out"));
  auto finished = qt::finish_message_transfer(store(), paused);
  ASSERT_TRUE(finished) << finished.error().debug_string();
  auto settled = qt::get_job(store(), paused);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->state, JobState::Paused);
  EXPECT_EQ(settled->error, "Signed out");
}

// Closing a job that is not ready for it, as done or as cancelled, is refused and changes nothing: the
// job keeps its state, the item its checkpoint, its staged bytes and its message, and nobody is told.
TEST_F(TransferJournalTest, ClosingAJobNotReadyForItIsRefusedAndChangesNothing) {
  // The job-level calls are wrapped as steps so that the table can mix them with the item steps,
  // both to prepare a job and as the closing call under test.
  const Step pause = [](const Store& s, std::int64_t job) {
    return qt::pause_transfer(s, job, "Signed out");
  };
  const Step finish = [](const Store& s, std::int64_t job) { return qt::finish_message_transfer(s, job); };
  const Step settle = [](const Store& s, std::int64_t job) { return qt::finish_cancelled_transfer(s, job); };
  // The last two fields are the job state and the item checkpoint expected after the refusal,
  // which are the ones the job had before it.
  struct Case {
    const char* name;
    std::vector<Step> before;
    Step close;
    std::string error;
    JobState state;
    std::string item;
  };
  const Case cases[] = {
      {"finishing a queued job with a pending item",
       {},
       finish,
       "Transfer still has unfinished items",
       JobState::Queued,
       "pending"},
      {"finishing a paused job with a staged item",
       {stage(), pause},
       finish,
       "Transfer still has unfinished items",
       JobState::Paused,
       "staged"},
      {"settling a queued job as cancelled",
       {stage()},
       settle,
       "Transfer is not cancelled",
       JobState::Queued,
       "staged"},
      {"settling a paused job as cancelled",
       {stage(), imported(), pause},
       settle,
       "Transfer is not cancelled",
       JobState::Paused,
       "imported"},
      {"settling a finished job as cancelled",
       {stage(), imported(), verified(), complete(false), finish},
       settle,
       "Transfer is not cancelled",
       JobState::Done,
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t job = start(false);
    for (const auto& step : c.before) ASSERT_TRUE(step(store(), job));
    // The references and the holder differ from case to case, so they are read just before the
    // closing call and compared with themselves afterwards.
    const std::int64_t references = staged_references();
    const std::int64_t held = in_flight();
    // Subscribed after the preparing steps, whose notices would otherwise be taken for notices of
    // the refused call.
    auto receiver = store().subscribe_changes();
    auto closed = c.close(store(), job);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(closed.error().message(), c.error);
    auto after = qt::get_job(store(), job);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, c.state);
    EXPECT_EQ(after->progress.skipped, 0u);
    EXPECT_EQ(item_state(job), c.item);
    EXPECT_EQ(staged_references(), references);
    EXPECT_EQ(in_flight(), held);
    EXPECT_FALSE(receiver.try_recv()) << "a refused close sends no notice";
    // Let the next case start from a free message and no held bytes.
    ASSERT_TRUE(qt::control_transfer(store(), job, JobState::Cancelled));
    ASSERT_TRUE(qt::finish_cancelled_transfer(store(), job));
    ASSERT_EQ(staged_references(), 0);
  }
}

// Every checkpoint an item passes is announced on the job once it is committed, so that a job's details
// follow its items; a destination the server does not know yet is refused when the job is recorded.
TEST_F(TransferJournalTest, EveryCheckpointIsAnnouncedOnItsJob) {
  const auto unknown = add_folder(other, "Pending");
  // A folder without a server id is one the server does not know yet. The refusal comes as an SQL
  // error, and the checks below show that neither a job row nor a hold on the message stays
  // behind.
  exec(db(), "UPDATE folders SET remote_id=NULL WHERE id=" + std::to_string(unknown));
  auto refused = qt::create_message_transfer(store(), {message}, unknown, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Sql);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(in_flight(), 0);

  const std::int64_t job = start(true);
  // The steps run in order on one job and take its item through the whole life of a move.
  for (const auto& [name, step] :
       std::vector<std::pair<const char*, Step>>{{"staged", stage()},
                                                 {"imported", imported()},
                                                 {"verified", verified()},
                                                 {"source_deleted", source_deleted()},
                                                 {"done", complete(true)}}) {
    // A new receiver for each step sees that step's notices alone.
    auto receiver = store().subscribe_changes();
    QP_ASSERT_OK(step(store(), job));
    // The job under the account it delivers to, then the messages it carries under theirs.
    std::vector<std::string> announced;
    for (auto change = receiver.try_recv(); change; change = receiver.try_recv()) {
      if (change->scope == ChangeScope::Jobs && change->ids == std::vector<LocalId>{LocalId::from_row(job)})
        announced.push_back("job@" + std::to_string(change->account.value()));
      // A messages notice counts only once the job's has been seen, so the wrong order would leave
      // the list short. Notices that name a folder are passed over; they come from changes to the
      // rows, such as the removal of the source.
      if (change->scope == ChangeScope::Messages && !announced.empty() &&
          change->ids == std::vector<LocalId>{LocalId::from_row(message)} && !change->folder)
        announced.push_back("messages@" + std::to_string(change->account.value()));
    }
    const std::vector<std::string> expected = {"job@" + std::to_string(other),
                                               "messages@" + std::to_string(account)};
    EXPECT_EQ(announced, expected) << name;
  }
}

// The job-level steps are announced as the item steps are: the job under the account it delivers to, then
// all its messages in one notice under theirs, so that a list showing them reloads (a cancelled move's
// messages come back into view). A new job is announced so once, and starting a run tells no one.
TEST_F(TransferJournalTest, EveryJobStepIsAnnouncedOnTheJobAndAllItsMessages) {
  // A second message is needed to tell one notice for all messages from one notice per message.
  // The sync continues from token t1 to t2, after the fixture's first application.
  auto applied =
      apply(account, {element(inbox, {envelope(account, "m2", "INBOX", 1'700'000'001)}, {}, "t1", "t2")});
  ASSERT_TRUE(applied) << applied.error().debug_string();
  const std::int64_t second = message_id(account, "m2");
  auto receiver = store().subscribe_changes();
  // Empties the receiver and writes each job or messages notice as text, the messages with their
  // ids. As it drains the receiver, a call also clears the way for the next step.
  auto announced = [&] {
    std::vector<std::string> seen;
    for (auto change = receiver.try_recv(); change; change = receiver.try_recv()) {
      std::string ids;
      for (const auto& id : change->ids) ids += " " + std::to_string(id.value());
      if (change->scope == ChangeScope::Jobs)
        seen.push_back("job@" + std::to_string(change->account.value()));
      if (change->scope == ChangeScope::Messages)
        seen.push_back("messages@" + std::to_string(change->account.value()) + ids);
    }
    return seen;
  };
  // The ids stand in ascending order, although the job below is created with the second message
  // first. A comparison with the order of choice would fail.
  const std::vector<std::string> expected = {
      "job@" + std::to_string(other),
      "messages@" + std::to_string(account) + " " + std::to_string(message) + " " + std::to_string(second)};

  auto created = qt::create_message_transfer(store(), {second, message}, target, true);
  ASSERT_TRUE(created) << created.error().debug_string();
  const std::int64_t job = created->id.value();
  EXPECT_EQ(announced(), expected) << "create";
  QP_ASSERT_OK(qt::begin_transfer_run(store(), job));
  EXPECT_EQ(announced(), std::vector<std::string>{}) << "start of a run";

  // The steps run one after another on the same job, so their order matters: resume needs the
  // pause before it, and settling needs the cancellation. Pausing a job that is already paused is
  // announced again.
  const std::vector<std::pair<const char*, Step>> steps = {
      {"pause", [](const Store& s, std::int64_t j) { return qt::control_transfer(s, j, JobState::Paused); }},
      {"resume", [](const Store& s, std::int64_t j) { return qt::control_transfer(s, j, JobState::Queued); }},
      {"engine pause", [](const Store& s, std::int64_t j) { return qt::pause_transfer(s, j, "Offline"); }},
      {"engine pause of a paused job",
       [](const Store& s, std::int64_t j) { return qt::pause_transfer(s, j, "Offline"); }},
      {"retry",
       [](const Store& s, std::int64_t j) -> std::expected<void, StoreError> {
         // The retry needs a failed item. The failure sends notices of its own, which is why this
         // step yields more than the expected two.
         QP_CHECK(qt::fail_transfer_item(s, j, 0, Checkpoint::Pending, "Refused", false));
         return qt::retry_failed_items(s, j);
       }},
      {"failure", [](const Store& s, std::int64_t j) { return qt::fail_transfer(s, j, "Stopped"); }},
      {"cancel",
       [](const Store& s, std::int64_t j) { return qt::control_transfer(s, j, JobState::Cancelled); }},
      {"settling", [](const Store& s, std::int64_t j) { return qt::finish_cancelled_transfer(s, j); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    QP_ASSERT_OK(step(store(), job));
    auto seen = announced();
    // A step made of several store steps is judged by its last.
    if (seen.size() > 2) seen.erase(seen.begin(), seen.end() - 2);
    EXPECT_EQ(seen, expected);
  }
}

// A move whose failure released its source message still takes the source's row away once the server
// deleted it, also when another job took the message up since: the row would otherwise stay behind for a
// message that is gone.
TEST_F(TransferJournalTest, ASourceTheJobsFailureReleasedStillGoesOnceDeleted) {
  // The first round removes the fixture's message for good, so the second round brings in a new
  // one, with its size set to fit kRaw, and goes on with that.
  for (bool taken_again : {false, true}) {
    SCOPED_TRACE(taken_again ? "held by another job" : "released");
    if (taken_again) {
      auto applied =
          apply(account, {element(inbox, {envelope(account, "m2", "INBOX", 1'700'000'100)}, {}, "t1", "t2")});
      ASSERT_TRUE(applied) << applied.error().debug_string();
      message = message_id(account, "m2");
      exec(db(), "UPDATE messages SET size=" + std::to_string(kRaw.size()) +
                     " WHERE id=" + std::to_string(message));
    }
    const std::int64_t job = start(true);
    for (const auto& step : {stage(), imported(), verified(), source_deleted()}) {
      QP_ASSERT_OK(step(store(), job));
    }
    // Sets the state a failure of the whole job would leave: the item stands at source_deleted,
    // but the message no longer names the job that moved it.
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL WHERE id=" + std::to_string(message));
    if (taken_again) {
      // In the second round another job holds the message when the first one completes. The row
      // still has to go, because the server's message no longer exists, whoever holds the row.
      ASSERT_TRUE(qt::create_message_transfer(store(), {message}, target, false));
    }
    QP_ASSERT_OK(complete(true)(store(), job));
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=" + std::to_string(message)), 0);
    EXPECT_EQ(item_state(job), "done");
  }
}

// The checkpoint step takes an item one checkpoint on and no other way; only the import carries a
// receipt, and the pair is judged before the receipt.
TEST_F(TransferJournalTest, TheCheckpointStepAllowsOnlyItsOwnPairs) {
  // Names the pair of checkpoints handed to the step and whether a receipt goes with it, so pairs
  // can be tried that the ready-made steps above would not form.
  struct Case {
    const char* name;
    bool move;
    std::vector<Step> before;
    Checkpoint from, to;
    bool with_receipt;
    std::string error;
    std::string state_after;
  };
  // The order of the checks can be read from the errors. A pair that is not allowed is refused as
  // a transition even with a receipt; a permitted pair with a receipt that does not belong there
  // is refused for the receipt; a permitted pair that does not fit the item's present checkpoint
  // is reported as changed.
  const std::vector<Case> cases = {
      {"pending is left only by staging",
       false,
       {},
       Checkpoint::Pending,
       Checkpoint::Staged,
       false,
       "Invalid transfer checkpoint transition",
       "pending"},
      {"the pair before the receipt",
       false,
       {},
       Checkpoint::Pending,
       Checkpoint::Staged,
       true,
       "Invalid transfer checkpoint transition",
       "pending"},
      {"no checkpoint is passed over",
       false,
       {stage()},
       Checkpoint::Staged,
       Checkpoint::Verified,
       false,
       "Invalid transfer checkpoint transition",
       "staged"},
      {"no way back",
       false,
       {stage(), imported()},
       Checkpoint::Imported,
       Checkpoint::Staged,
       false,
       "Invalid transfer checkpoint transition",
       "imported"},
      {"the receipt of an imported copy stays",
       false,
       {stage(), imported()},
       Checkpoint::Imported,
       Checkpoint::Verified,
       true,
       "Destination receipt is immutable",
       "imported"},
      {"a finished copy takes no receipt",
       false,
       {stage(), imported(), verified()},
       Checkpoint::Verified,
       Checkpoint::Done,
       true,
       "Destination receipt is immutable",
       "verified"},
      {"a move does not finish from verified",
       true,
       {stage(), imported(), verified()},
       Checkpoint::Verified,
       Checkpoint::Done,
       false,
       "Invalid transfer checkpoint transition",
       "verified"},
      {"a copy has no source deletion",
       false,
       {stage(), imported(), verified()},
       Checkpoint::Verified,
       Checkpoint::SourceDeleted,
       false,
       "Invalid transfer checkpoint transition",
       "verified"},
      {"done is final",
       false,
       {stage(), imported(), verified(), complete(false)},
       Checkpoint::Done,
       Checkpoint::Done,
       false,
       "Invalid transfer checkpoint transition",
       "done"},
      {"an item elsewhere than the caller thinks",
       false,
       {stage()},
       Checkpoint::Imported,
       Checkpoint::Verified,
       false,
       "Transfer checkpoint changed",
       "staged"},
      {"a copy finishes from verified",
       false,
       {stage(), imported(), verified()},
       Checkpoint::Verified,
       Checkpoint::Done,
       false,
       "",
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t job = start(c.move);
    for (const auto& step : c.before) ASSERT_TRUE(step(store(), job));
    // This receipt names copy-2, while the earlier import recorded copy-1. If a refused step had
    // stored it, the check of the remote id below would show copy-2.
    const auto receipt = c.with_receipt ? receipt_of(store(), job, "copy-2") : std::nullopt;
    auto advanced = qt::advance_transfer_item(store(), job, 0, c.from, c.to, receipt);
    if (c.error.empty()) {
      EXPECT_TRUE(advanced) << advanced.error().debug_string();
      // Finishing the item also moves the job's own count, from 0 to 1 for its single item.
      EXPECT_EQ(scalar(db(), "SELECT done FROM jobs WHERE id=" + std::to_string(job)), 1);
    } else {
      ASSERT_FALSE(advanced);
      EXPECT_EQ(advanced.error().message(), c.error);
    }
    auto journal = qt::load_transfer_journal(store(), job);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->items.at(0).state, c.state_after);
    // From imported on, the item carries the id of its copy. Pending and staged items have none,
    // so they are left out.
    if (c.state_after != "pending" && c.state_after != "staged") {
      EXPECT_EQ(journal->items.at(0).target_remote_id, "copy-1");
    }
    (void)qt::control_transfer(store(), job, JobState::Cancelled);
    ASSERT_TRUE(qt::finish_cancelled_transfer(store(), job));
  }
}

// A moved source is taken out of the store only while its row is still the message the job took: the same
// server message, and, when it holds a body, the body that was staged. Otherwise nothing changes.
TEST_F(TransferJournalTest, AMovedSourceGoesOnlyWhileItIsTheMessageTheJobTook) {
  struct Case {
    const char* name;
    std::string change;
    bool removed;
  };
  const std::string row = " WHERE id=" + std::to_string(message);
  // The unchanged case stands last because it removes the row the others work on. For the other
  // body a blob row is inserted before the message is pointed to it, with a hash that is not the
  // one of the staged bytes.
  const std::vector<Case> cases = {
      {"another server message", "UPDATE messages SET remote_id='m2'" + row, false},
      {"another body",
       "INSERT OR IGNORE INTO blobs VALUES(zeroblob(32),1,1,0,1,0); UPDATE messages SET "
       "blob_hash=zeroblob(32)" +
           row,
       false},
      {"unchanged", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the message back its original identity and lets go of it, since the case before
    // changed one or the other and left its job unfinished.
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL,blob_hash=NULL,remote_id='m1'" + row);
    const std::int64_t job = start(true);
    for (const auto& step : {stage(), imported(), verified(), source_deleted()}) {
      QP_ASSERT_OK(step(store(), job));
    }
    // The change comes after the source was deleted on the server and before the row is removed,
    // which is the gap in which a sync could alter the row.
    if (!c.change.empty()) exec(db(), c.change);
    // Read now, because the thread id can no longer be found once the message row is gone.
    const std::int64_t thread = scalar(db(), "SELECT thread_id FROM messages" + row);
    auto receiver = store().subscribe_changes();
    auto completed = complete(true)(store(), job);
    if (c.removed) {
      QP_ASSERT_OK(completed);
      EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages" + row), 0);
      // The lists learn that the message went.
      bool removal = false;
      for (auto change = receiver.try_recv(); change; change = receiver.try_recv()) {
        // Several notices may arrive, so the loop looks through all of them for the one that names
        // this message as removed.
        removal = removal || (change->scope == ChangeScope::Messages && change->kind == ChangeKind::Removed &&
                              change->ids == std::vector<LocalId>{LocalId::from_row(message)});
      }
      EXPECT_TRUE(removal);
      // The thread that held only this message goes with it.
      EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threads WHERE id=" + std::to_string(thread)), 0);
      return;
    }
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error(), StoreError::conflict("Source identity changed before cleanup"));
    // The refusal must be complete: the row stands, the item stays at source_deleted and the
    // staged bytes keep their reference, so nothing is lost that a later attempt would need.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages" + row), 1);
    EXPECT_EQ(item_state(job), "source_deleted");
    EXPECT_EQ(staged_references(), 1);
    // The job is let go of for the next case: its item is failed where it stands and the job cancelled.
    exec(db(), "UPDATE job_items SET state='done',fingerprint=NULL WHERE job_id=" + std::to_string(job) +
                   "; UPDATE blobs SET refcount=0 WHERE refcount>0 AND hash<>zeroblob(32)");
  }
}

// A moved source is not taken out while nothing records where its copy went.
TEST_F(TransferJournalTest, AMovedSourceWithoutADestinationReceiptStays) {
  const std::string row = " WHERE id=" + std::to_string(message);
  exec(db(), "UPDATE messages SET in_flight_job_id=NULL,blob_hash=NULL,remote_id='m1'" + row);
  const std::int64_t job = start(true);
  for (const auto& step : {stage(), imported(), verified(), source_deleted()}) {
    QP_ASSERT_OK(step(store(), job));
  }
  // The import did record a receipt; it is taken away behind the job's back to make an item that
  // claims a deleted source but cannot say where the copy is. Removing the row then could lose the
  // last trace of the message.
  exec(db(), "UPDATE job_items SET target_remote_id=NULL WHERE job_id=" + std::to_string(job));
  auto completed = complete(true)(store(), job);
  EXPECT_EQ(completed, std::unexpected(StoreError::invalid("Missing destination receipt")));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages" + row), 1);
  EXPECT_EQ(item_state(job), "source_deleted");
}

// A move the server makes within one account keeps the message: its row follows it into the destination
// folder, and the desktop search index is told to read it again.
TEST_F(TransferJournalTest, AMessageTheServerMovedKeepsItsRowAndIsIndexedAgain) {
  // The destination belongs to the same account as the source, which is what sets this job apart
  // from those made by start().
  const std::int64_t archive = add_folder(account, "Archive", "archive");
  struct Case {
    const char* name;
    std::function<std::expected<void, StoreError>(std::int64_t)> finish;
  };
  const std::vector<Case> cases = {
      {"moved keeping its server id",
       [&](std::int64_t job) -> std::expected<void, StoreError> {
         QP_CHECK(stage()(store(), job));
         // The receipt carries the source's own id, m1, in the source's own account. The copy is
         // therefore the same server message, and the row is to be kept and moved instead of
         // removed.
         QP_CHECK(imported("m1")(store(), job));
         QP_CHECK(verified()(store(), job));
         QP_CHECK(source_deleted()(store(), job));
         return complete(true)(store(), job);
       }},
  };
  const std::string row = " WHERE id=" + std::to_string(message);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the row into a state where a missing update would show: still in the inbox, marked as
    // indexed and with a time. The result must differ in all three values.
    exec(db(), "UPDATE messages SET folder_id=" + std::to_string(inbox) +
                   ",remote_id='m1',os_index_state='indexed',os_index_at=1700000000" + row);
    auto job = qt::create_message_transfer(store(), {message}, archive, true);
    ASSERT_TRUE(job) << job.error().debug_string();
    QP_ASSERT_OK(c.finish(job->id.value()));
    // The folder is the archive, the index state is stale and the time is cleared, written as a
    // dash. The row itself is found by its old local id, so anything that refers to the message
    // stays valid.
    EXPECT_EQ(
        text(db(),
             "SELECT folder_id||' '||os_index_state||' '||coalesce(os_index_at,'-') FROM messages" + row),
        std::to_string(archive) + " stale -");
  }
}

// Each run starts without the message an earlier stop left on the job.
// Within one account as between two, nothing is placed before it is staged and no source goes before its
// copy is verified.
TEST_F(TransferJournalTest, WithinOneAccountTheCheckpointsAreTheSame) {
  const std::int64_t archive = add_folder(account, "Archive", "archive");
  // Both steps are tried on an item that is still pending. That source and destination share an
  // account must not open a shorter way.
  for (const auto& [name, step] : std::vector<std::pair<const char*, Step>>{
           {"import", imported()}, {"source deleted", source_deleted()}}) {
    SCOPED_TRACE(name);
    auto job = qt::create_message_transfer(store(), {message}, archive, true);
    ASSERT_TRUE(job) << job.error().debug_string();
    auto refused = step(store(), job->id.value());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(item_state(job->id.value()), "pending");
    ASSERT_TRUE(qt::control_transfer(store(), job->id.value(), JobState::Cancelled));
    // Cancelling and settling frees the message, so that the second case can start its own job
    // with it.
    ASSERT_TRUE(qt::finish_cancelled_transfer(store(), job->id.value()));
  }
}

TEST_F(TransferJournalTest, StartingARunClearsTheJobsMessage) {
  // A run may start from queued, and also from running, the state a job is left in when its
  // process stopped during a run.
  for (const char* state : {"queued", "running"}) {
    SCOPED_TRACE(state);
    const std::int64_t job = start(false);
    const std::string row = " WHERE id=" + std::to_string(job);
    exec(db(), std::string("UPDATE jobs SET state='") + state + "',error='Waiting for the server'" + row);
    // The call answers true for both states, which is the caller's sign that the run may go ahead.
    EXPECT_EQ(qt::begin_transfer_run(store(), job), true);
    EXPECT_EQ(text(db(), "SELECT state||' '||coalesce(error,'-') FROM jobs" + row), "running -");
    ASSERT_TRUE(qt::control_transfer(store(), job, JobState::Cancelled));
    ASSERT_TRUE(qt::finish_cancelled_transfer(store(), job));
  }
}

TEST_F(TransferJournalTest, AnImportedCopyNeedsAPrintableReceiptOfAtMost4096BytesFromTheDestination) {
  const std::int64_t job = start(false);
  ASSERT_TRUE(stage()(store(), job));
  using quillpost_contracts::identity::LocalId;
  using quillpost_contracts::identity::RemoteRef;
  // The refused receipts are none at all, an empty id, ids with a control character (a tab, DEL,
  // and U+0085 as the two bytes C2 85), an id of 4097 bytes, and one from the source account
  // instead of the destination's.
  const std::optional<RemoteRef> refused[] = {
      std::nullopt,
      receipt_of(store(), job, std::string()),
      receipt_of(store(), job, "a\tb"),
      receipt_of(store(), job,
                 "a\x7f"
                 "b"),
      receipt_of(store(), job,
                 "a\xc2\x85"
                 "b"),
      receipt_of(store(), job, std::string(4097, 'r')),
      RemoteRef{LocalId::from_row(account), "copy-1", std::nullopt},
  };
  for (const auto& receipt : refused) {
    auto recorded =
        qt::advance_transfer_item(store(), job, 0, Checkpoint::Staged, Checkpoint::Imported, receipt);
    // The id is cut to 16 bytes for the failure message; one of them is 4097 bytes long.
    const std::string what =
        receipt ? std::to_string(receipt->account_id.value()) + ":" + receipt->remote_id.substr(0, 16)
                : "none";
    ASSERT_FALSE(recorded) << what;
    EXPECT_EQ(recorded.error().message(), "Invalid destination receipt") << what;
    // The item stays at staged after each refusal, which lets all the receipts be tried on one
    // job.
    EXPECT_EQ(item_state(job), "staged");
  }
  // 4094 letters and a two-byte character give exactly 4096 bytes. The limit counts bytes, not
  // characters, and bytes above 0x7F are accepted when they form a printable character.
  ASSERT_TRUE(qt::advance_transfer_item(store(), job, 0, Checkpoint::Staged, Checkpoint::Imported,
                                        receipt_of(store(), job, std::string(4094, 'r') + "\xc3\xa9")))
      << "4096 bytes of printable text, a non-ASCII letter among them";
  EXPECT_EQ(item_state(job), "imported");
}

// The checks of a new job in their order: a message another job holds is refused as such even when it is
// also a draft, and neither the source nor the destination account may be being removed.
TEST_F(TransferJournalTest, CreationRefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string setup;
    StoreError error;
  };
  const std::string removal = "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.";
  // The first case makes the message both held and a draft, and the expected error names the hold,
  // which shows the order of the two checks. The second case is the draft alone, so the draft's
  // own message can appear.
  const std::vector<Case> cases = {
      {"held draft",
       "UPDATE messages SET in_flight_job_id=(SELECT max(id) FROM jobs),"
       "sidecar_json=json_set(sidecar_json,'$.submission','9')",
       StoreError::conflict("Message is being transferred; cancel its job or wait for completion")},
      {"draft", "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','9')",
       StoreError::conflict("Finish or discard the active draft before transferring it")},
      {"source removed", removal + std::to_string(account) + "','1')",
       StoreError::conflict("This account is being removed")},
      {"destination removed", removal + std::to_string(other) + "','1')",
       StoreError::conflict("This account is being removed")},
  };
  const std::string row = "WHERE id=" + std::to_string(message);
  const std::int64_t holder = start(false);
  // The holder job stays in the table but gives up the message. Its id serves twice: the first
  // case puts it back as the holder, and the check after each refusal expects it to be still the
  // newest job.
  exec(db(), "UPDATE messages SET in_flight_job_id=NULL " + row);
  for (const auto& c : cases) {
    // The UPDATE statements are limited to the fixture's message by the added condition; the
    // INSERT statements for the settings are complete as they stand.
    exec(db(), c.setup.starts_with("UPDATE") ? c.setup + " " + row : c.setup);
    auto job = qt::create_message_transfer(store(), {message}, target, true);
    ASSERT_FALSE(job.has_value()) << c.name;
    EXPECT_EQ(job.error(), c.error) << c.name;
    EXPECT_EQ(scalar(db(), "SELECT max(id) FROM jobs"), holder) << c.name;
    // Undoes what any of the cases may have set, so that a refusal cannot come from an earlier
    // case.
    exec(db(),
         "UPDATE messages SET in_flight_job_id=NULL,sidecar_json=json_remove(sidecar_json,'$.submission') " +
             row + "; DELETE FROM settings WHERE key LIKE 'internal.account_removal.%'");
  }
}

// A message on its way to a trash folder leaves its folder's totals while the job runs, and is counted
// again as soon as the job stops moving it: cancelled by the user, or paused by the engine with a reason.
TEST_F(TransferJournalTest, StoppingAMoveToTheTrashCountsItsMessagesAgainAtOnce) {
  const auto trash = add_folder(account, "Trash", "trash");
  const auto unread = [&] {
    return scalar(db(), "SELECT unread_count FROM folders WHERE id=" + std::to_string(inbox));
  };
  exec(db(), "UPDATE messages SET seen=0 WHERE id=" + std::to_string(message));
  // The row was changed directly in SQL, which does not touch the folder totals. The recount
  // brings them in line, so the test starts from a known unread count of 1.
  QP_ASSERT_OK(recount_folder_totals(db(), account));
  ASSERT_EQ(unread(), 1);
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "paused by the engine");
    auto job = qt::create_message_transfer(store(), {message}, trash, true);
    ASSERT_TRUE(job.has_value()) << job.error().debug_string();
    // The message has not moved yet, but the count already leaves it out while the job is on its
    // way.
    EXPECT_EQ(unread(), 0);
    if (cancel) {
      QP_ASSERT_OK(qt::control_transfer(store(), job->id.value(), JobState::Cancelled));
    } else {
      QP_ASSERT_OK(qt::pause_transfer(store(), job->id.value(), "Sign in again"));
    }
    // Checked before the job is settled. The count has to be right at once, not only after the
    // engine has closed the cancelled job.
    EXPECT_EQ(unread(), 1);
    if (!cancel) {
      // A paused job cannot be settled as cancelled, so this round cancels it now; the other round
      // did so above.
      QP_ASSERT_OK(qt::control_transfer(store(), job->id.value(), JobState::Cancelled));
    }
    QP_ASSERT_OK(qt::finish_cancelled_transfer(store(), job->id.value()));
  }
}

// Only a move takes its messages out of the source folder's totals when the job is recorded; recording a
// copy into the trash leaves the source account's totals as they stood, even ones not yet brought up to date.
TEST_F(TransferJournalTest, RecordingAJobRecountsTheSourceOnlyForAMoveToTheTrash) {
  const auto trash = add_folder(account, "Trash", "trash");
  exec(db(), "UPDATE messages SET seen=0 WHERE id=" + std::to_string(message));
  struct Case {
    const char* name;
    bool move;
    std::int64_t unread_after;
  };
  for (const Case c : {Case{"copy", false, 7}, Case{"move", true, 0}}) {
    SCOPED_TRACE(c.name);
    // The total is set to 7, which is wrong on purpose: there is one unread message. If 7 is still
    // there afterwards, no recount was made; a recount gives 0 for the move, as its message is
    // left out.
    exec(db(), "UPDATE folders SET unread_count=7 WHERE id=" + std::to_string(inbox));
    auto job = qt::create_message_transfer(store(), {message}, trash, c.move);
    ASSERT_TRUE(job.has_value()) << job.error().debug_string();
    EXPECT_EQ(scalar(db(), "SELECT unread_count FROM folders WHERE id=" + std::to_string(inbox)),
              c.unread_after);
    QP_ASSERT_OK(qt::control_transfer(store(), job->id.value(), JobState::Cancelled));
    QP_ASSERT_OK(qt::finish_cancelled_transfer(store(), job->id.value()));
  }
}

// Stopping an item recounts the source account's totals when its job goes into the trash, where a move
// takes its messages out of them; an item of a job into any other folder leaves the totals as they stood.
TEST_F(TransferJournalTest, StoppingAnItemRecountsTheSourceOnlyForAJobIntoTheTrash) {
  const auto trash = add_folder(account, "Trash", "trash");
  exec(db(), "UPDATE messages SET seen=0 WHERE id=" + std::to_string(message));
  struct Case {
    // The destination decides whether a recount is expected, so it is part of the case, together
    // with the kind of job and the way its item is stopped.
    const char* name;
    std::int64_t folder;
    bool move;
    bool skip;
    std::int64_t unread_after;
  };
  // A 7 left in place means that no recount was made. With the trash as destination the answer is
  // 1 for a copy as for a move: the message has stopped moving, whether failed or skipped, and is
  // counted in its folder again.
  for (const Case c :
       {Case{"copy failed", target, false, false, 7}, Case{"move skipped", target, true, true, 7},
        Case{"copy to the trash failed", trash, false, false, 1},
        Case{"move to the trash failed", trash, true, false, 1},
        Case{"move to the trash skipped", trash, true, true, 1}}) {
    SCOPED_TRACE(c.name);
    auto job = qt::create_message_transfer(store(), {message}, c.folder, c.move);
    ASSERT_TRUE(job.has_value()) << job.error().debug_string();
    // The false total is set after the job is recorded, because recording a move to the trash
    // recounts as well and would overwrite it.
    exec(db(), "UPDATE folders SET unread_count=7 WHERE id=" + std::to_string(inbox));
    QP_ASSERT_OK(qt::fail_transfer_item(store(), job->id.value(), 0, Checkpoint::Pending, "Gone", c.skip));
    EXPECT_EQ(scalar(db(), "SELECT unread_count FROM folders WHERE id=" + std::to_string(inbox)),
              c.unread_after);
    QP_ASSERT_OK(qt::control_transfer(store(), job->id.value(), JobState::Cancelled));
    QP_ASSERT_OK(qt::finish_cancelled_transfer(store(), job->id.value()));
  }
}

TEST_F(TransferJournalTest, AMessageChosenTwiceIsOneItem) {
  auto job = qt::create_message_transfer(store(), {message, message}, target, false);
  ASSERT_TRUE(job) << job.error().debug_string();
  // The second mention is dropped before the plan is made, so the total, the journal and the hold
  // on the message all speak of one item. Otherwise the second item would find its message held by
  // the first.
  EXPECT_EQ(job->progress.total, 1u);
  auto journal = qt::load_transfer_journal(store(), job->id.value());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->items.size(), 1u);
  EXPECT_EQ(in_flight(), job->id.value());
}

TEST_F(TransferJournalTest, RetryLeavesAFailedItemWhoseMessageAnotherJobNowHolds) {
  const std::int64_t first = start(true);
  // The first job gets as far as verified, the last checkpoint before a move deletes its source. A
  // retry from here would go straight on to that deletion.
  for (const auto& step : {stage(), imported(), verified()}) ASSERT_TRUE(step(store(), first));
  ASSERT_TRUE(qt::fail_transfer_item(store(), first, 0, Checkpoint::Verified, "It broke", false));
  ASSERT_EQ(in_flight(), first) << "a failed item keeps its message for a retry";
  // The failed item still holds the message, so a new job is refused until the first job gives it
  // up.
  EXPECT_EQ(qt::create_message_transfer(store(), {message}, target, false).error(),
            StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
  // The job failing as a whole lets its messages go; another job may then take one.
  ASSERT_TRUE(qt::fail_transfer(store(), first, "Worker stopped"));
  ASSERT_EQ(in_flight(), 0);
  // A job that fails again carries the latest failure's text.
  ASSERT_TRUE(qt::fail_transfer(store(), first, "Worker stopped again"));
  EXPECT_EQ(text(db(), "SELECT error FROM jobs WHERE id=" + std::to_string(first)), "Worker stopped again");
  const std::int64_t second = start(false);
  ASSERT_EQ(in_flight(), second);

  // The retry must look at who holds the message now, not only at its own item.
  auto retried = qt::retry_failed_items(store(), first);
  ASSERT_FALSE(retried) << "the move would go on to delete the source the other job works on";
  EXPECT_EQ(retried.error().message(), "Message is being transferred; cancel its job or wait for completion");
  auto journal = qt::load_transfer_journal(store(), first);
  ASSERT_TRUE(journal);
  // Nothing is half done by the refusal: the item and the job are still failed, and the second job
  // keeps the message.
  EXPECT_EQ(journal->items.at(0).state, "failed");
  EXPECT_EQ(journal->job.state, JobState::Failed);
  EXPECT_EQ(in_flight(), second);

  // Once the other job lets the message go, the retry takes it up again from where it failed.
  ASSERT_TRUE(qt::control_transfer(store(), second, JobState::Cancelled));
  ASSERT_TRUE(qt::finish_cancelled_transfer(store(), second));
  ASSERT_TRUE(qt::retry_failed_items(store(), first));
  // The item returns to verified, the checkpoint recorded when it failed. The copy is neither
  // staged nor imported a second time.
  EXPECT_EQ(item_state(first), "verified");
  EXPECT_EQ(in_flight(), first);
  auto queued = qt::get_job(store(), first);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->state, JobState::Queued);
  // The retried item no longer counts as failed, so the job's figures agree with its journal
  // again.
  EXPECT_EQ(queued->progress.failed, 0u);
}

TEST_F(TransferJournalTest, ThePlanKeepsTheMessageAsItWasWhenTheJobWasRecorded) {
  // The higher id is inserted first, for the categories and for their links to the message. The
  // plan is expected to list 30 before 31, so its order does not depend on the order of insertion.
  exec(db(), "INSERT INTO categories(id,name,colour) VALUES(31,'Blue','#00f'),(30,'Red','#f00')");
  exec(db(), "INSERT INTO message_categories(message_id,category_id) VALUES(" + std::to_string(message) +
                 ",31),(" + std::to_string(message) + ",30)");
  exec(db(),
       "UPDATE messages SET subject='Budget',importance=1,flagged=1,keywords_json='[\"project\"]',"
       "followup_due=1700086400,followup_done=0 WHERE id=" +
           std::to_string(message));
  const std::int64_t job = start(false);
  auto loaded = load_message_transfer_plan(store(), job);
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  EXPECT_FALSE(loaded->move);
  ASSERT_TRUE(loaded->plan);
  // The plan names the destination by account and server id and the source by local id, server id
  // and folder, so the later steps have both sides without reading the rows again.
  const qt::TransferPlan& plan = *loaded->plan;
  EXPECT_EQ(plan.version, 1);
  EXPECT_EQ(plan.target.account_id.value(), other);
  EXPECT_EQ(plan.target.remote_id, "INBOX");
  EXPECT_FALSE(plan.target.remote_rev);
  ASSERT_EQ(plan.sources.size(), 1u);
  const qt::TransferSource& source = plan.sources[0];
  EXPECT_EQ(source.subject, "Budget");
  EXPECT_EQ(source.id.value(), message);
  EXPECT_EQ(source.remote.account_id.value(), account);
  EXPECT_EQ(source.remote.remote_id, "m1");
  EXPECT_EQ(source.folder_id.value(), inbox);
  EXPECT_EQ(source.size, kRaw.size());
  // There is no fingerprint of a stored body, as the message has none here. Staging then has the
  // size alone to compare with.
  EXPECT_FALSE(source.cached);
  EXPECT_EQ(source.meta.received_at.unix_seconds, 1'700'000'000);
  EXPECT_TRUE(source.meta.flags.flagged);
  EXPECT_EQ(source.meta.keywords, std::vector<std::string>{"project"});
  EXPECT_EQ(source.importance, quillpost_contracts::model::Importance::High);
  ASSERT_EQ(source.categories.size(), 2u);
  EXPECT_EQ(source.categories[0].value(), 30);
  EXPECT_EQ(source.categories[1].value(), 31);
  EXPECT_EQ(source.followup_due, 1'700'086'400);
  EXPECT_FALSE(source.followup_done);

  // Staging compares with the snapshot, not with the row as a later sync left it.
  exec(db(), "UPDATE messages SET size=99999 WHERE id=" + std::to_string(message));
  // The row now claims 99999 bytes, but the bytes of the recorded size are accepted. Had staging
  // read the row again, it would refuse them as changed.
  auto staged = qt::stage_transfer_item(store(), job, 0, kRaw);
  ASSERT_TRUE(staged) << staged.error().debug_string();
  EXPECT_EQ(*staged, quillpost_contracts::identity::fingerprint_of(kRaw));
}

// The plan reads a stored importance as every message read does: -1 and 1 are Low and High, any other
// number Normal.
TEST_F(TransferJournalTest, ThePlanReadsAStoredImportanceAsTheMessageRecordDoes) {
  const std::pair<int, quillpost_contracts::model::Importance> cases[] = {
      {-1, quillpost_contracts::model::Importance::Low},
      {0, quillpost_contracts::model::Importance::Normal},
      {1, quillpost_contracts::model::Importance::High},
      {2, quillpost_contracts::model::Importance::Normal},
      {5, quillpost_contracts::model::Importance::Normal},
      {-7, quillpost_contracts::model::Importance::Normal},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    // The jobs are removed outright, items first, and the hold is cleared, so each stored value
    // gets a new plan made from the row.
    exec(db(), "DELETE FROM job_items");
    exec(db(), "DELETE FROM jobs");
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL,importance=" + std::to_string(stored) +
                   " WHERE id=" + std::to_string(message));
    const std::int64_t job = start(false);
    auto loaded = load_message_transfer_plan(store(), job);
    ASSERT_TRUE(loaded && loaded->plan) << (loaded ? "no plan" : loaded.error().debug_string());
    ASSERT_EQ(loaded->plan->sources.size(), 1u);
    EXPECT_EQ(loaded->plan->sources[0].importance, expected);
  }
}

TEST_F(TransferJournalTest, AStoredBodyRecordedInThePlanMustBeWhatIsStaged) {
  const auto digest = quillpost_contracts::identity::fingerprint_of(kRaw);
  // Stores the body as a sync would have done, so that the message row can point to a blob that
  // exists.
  auto put = blobs::put_blob(store(), std::span<const std::uint8_t>(
                                          reinterpret_cast<const std::uint8_t*>(kRaw.data()), kRaw.size()));
  ASSERT_TRUE(put);
  std::string hex;
  // SQL takes a blob literal as hex text. The high four bits of a byte come first and then the low
  // four, so the byte 0x3F adds the characters 3 and f.
  for (const auto byte : digest.bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  exec(db(),
       "UPDATE messages SET blob_hash=X'" + hex + "',body_cached=1 WHERE id=" + std::to_string(message));
  const std::int64_t job = start(false);
  auto loaded = load_message_transfer_plan(store(), job);
  ASSERT_TRUE(loaded && loaded->plan);
  EXPECT_EQ(loaded->plan->sources.at(0).cached, digest);
  // One letter of the subject differs and the length does not. The size check alone would let
  // these bytes pass, so the refusal has to come from the recorded fingerprint.
  const std::string same_length = "Subject: Hellp\r\nMessage-ID: <a@example.org>\r\n\r\nBody\r\n";
  ASSERT_EQ(same_length.size(), kRaw.size());
  auto refused = qt::stage_transfer_item(store(), job, 0, same_length);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Source MIME changed before transfer staging");
  EXPECT_TRUE(qt::stage_transfer_item(store(), job, 0, kRaw));
}

// A damaged item row fails the journal read instead of being read as some checkpoint.
TEST_F(TransferJournalTest, AnItemRowThatNamesNoCheckpointFailsTheJournalRead) {
  const std::int64_t job = start(false);
  const std::string row = " WHERE job_id=" + std::to_string(job);
  // A failed or skipped item must name the checkpoint it stopped at, and an item in any other
  // state must name none. The last case gives a pending item a reason and breaks the second half
  // of that rule.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"failed without its checkpoint", "state='failed',reason=NULL"},
      {"skipped without its checkpoint", "state='skipped',reason=NULL"},
      {"failed at no checkpoint", "state='failed',reason='elsewhere'"},
      {"a stray reason", "reason='failed'"},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    exec(db(), "UPDATE job_items SET " + change + row);
    auto journal = qt::load_transfer_journal(store(), job);
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error(), StoreError::invalid("Incomplete transfer journal"));
    exec(db(), "UPDATE job_items SET state='pending',reason=NULL" + row);
  }
  // The counterpart to the refused rows: a failed item with a real checkpoint as its reason is
  // read without complaint.
  exec(db(), "UPDATE job_items SET state='failed',reason='staged'" + row);
  EXPECT_TRUE(qt::load_transfer_journal(store(), job).has_value());
}

TEST_F(TransferJournalTest, PlanLoaderRefusals) {
  const std::int64_t job = start(false);
  const std::string target_ref = R"({"account_id":"2","remote_id":"INBOX","remote_rev":null})";
  auto options = qt::TransferPlan::deserialize(
      text(db(), "SELECT options_json FROM jobs WHERE id=" + std::to_string(job)));
  ASSERT_TRUE(options);
  // Cuts the serialized plan behind its opening "sources":[ which is 11 characters long. What is
  // left is the source object with the closing brackets of the list and the plan, so a case can
  // put its own beginning in front of it.
  const std::string source = options->serialize().substr(options->serialize().find("\"sources\":[") + 11);
  struct Case {
    const char* name;
    std::string options;
    StoreErrorKind kind;
    std::string message;
  };
  // Each text replaces the job's plan. An unsupported version or an empty source list parses but
  // is refused as invalid; an unknown or repeated member or another shape does not parse at all,
  // where only the kind of the error is compared.
  const std::vector<Case> cases = {
      {"version 2", R"({"version":2,"target":)" + target_ref + R"(,"sources":[)" + source,
       StoreErrorKind::Invalid, "Unsupported transfer plan"},
      {"no source", R"({"version":1,"target":)" + target_ref + R"(,"sources":[]})", StoreErrorKind::Invalid,
       "Unsupported transfer plan"},
      {"an unknown member", R"({"version":1,"target":)" + target_ref + R"(,"extra":0,"sources":[)" + source,
       StoreErrorKind::Json, ""},
      {"not a plan", R"({"messages":"all"})", StoreErrorKind::Json, ""},
      {"the options form of a job without a plan",
       R"({"messages":[)" + std::to_string(message) + R"(],"target_folder":)" + std::to_string(target) + "}",
       StoreErrorKind::Json, ""},
      {"a member given twice",
       R"({"version":1,"version":1,"target":)" + target_ref + R"(,"sources":[)" + source,
       StoreErrorKind::Json, ""},
  };
  for (const auto& c : cases) {
    exec(db(), "UPDATE jobs SET options_json='" + c.options + "' WHERE id=" + std::to_string(job));
    auto loaded = load_message_transfer_plan(store(), job);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message) << c.name;
    }
    // Every step of the journal reads the plan first; only the failure of the job is still recorded.
    EXPECT_FALSE(qt::stage_transfer_item(store(), job, 0, kRaw)) << c.name;
    EXPECT_FALSE(qt::load_transfer_journal(store(), job)) << c.name;
    EXPECT_FALSE(qt::count_transfer_attempt(store(), job, 0)) << c.name;
    EXPECT_FALSE(qt::fail_transfer_item(store(), job, 0, Checkpoint::Pending, "It broke", false)) << c.name;
    // Also a request that could never succeed is judged after the plan.
    auto done_failed = qt::fail_transfer_item(store(), job, 0, Checkpoint::Done, "It broke", false);
    ASSERT_FALSE(done_failed) << c.name;
    EXPECT_EQ(done_failed.error().kind(), c.kind) << c.name;
    EXPECT_FALSE(
        qt::advance_transfer_item(store(), job, 0, Checkpoint::Pending, Checkpoint::Done, std::nullopt))
        << c.name;
    EXPECT_EQ(qt::advance_transfer_item(store(), job, 0, Checkpoint::Pending, Checkpoint::Done, std::nullopt)
                  .error()
                  .kind(),
              c.kind)
        << c.name;
    // The job is put back to running so that its failure can be recorded. This has to work with an
    // unreadable plan, or a job with a damaged one could not be brought to an end.
    exec(db(), "UPDATE jobs SET state='running',error=NULL WHERE id=" + std::to_string(job));
    EXPECT_TRUE(qt::fail_transfer(store(), job, "Invalid transfer plan")) << c.name;
    EXPECT_EQ(text(db(), "SELECT state FROM jobs WHERE id=" + std::to_string(job)), "failed") << c.name;
    // The job control and the retry read the plan before they look at the job's state.
    exec(db(), "UPDATE jobs SET state='cancelled' WHERE id=" + std::to_string(job));
    // A cancelled job could not be resumed with a sound plan either, yet the error kind is the
    // plan's. The retry below is tried on a running job for the same reason.
    auto resumed = qt::control_transfer(store(), job, JobState::Queued);
    ASSERT_FALSE(resumed) << c.name;
    EXPECT_EQ(resumed.error().kind(), c.kind) << c.name;
    exec(db(), "UPDATE jobs SET state='running' WHERE id=" + std::to_string(job));
    auto retried = qt::retry_failed_items(store(), job);
    ASSERT_FALSE(retried) << c.name;
    EXPECT_EQ(retried.error().kind(), c.kind) << c.name;
    exec(db(), "UPDATE jobs SET state='failed' WHERE id=" + std::to_string(job));
  }
  // The kind is stored as JSON text, so its quotes are part of the value. With a kind that is no
  // transfer, the loader and the steps refuse the job by its kind; the plan left behind by the
  // last case is not what they complain about.
  exec(db(), "UPDATE jobs SET kind='\"ExportFile\"' WHERE id=" + std::to_string(job));
  auto other_kind = load_message_transfer_plan(store(), job);
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().message(), "This is not a message transfer");
  auto counted = qt::count_transfer_attempt(store(), job, 0);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), StoreError::invalid("This is not a message transfer"));
  auto failed = qt::fail_transfer_item(store(), job, 0, Checkpoint::Pending, "It broke", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StoreError::invalid("This is not a message transfer"));
  auto paused = qt::pause_transfer(store(), job, "Offline");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), StoreError::invalid("This is not a message transfer"));
  // A job that does not exist is reported as not found, which a caller can tell from a job of
  // another kind.
  auto missing = load_message_transfer_plan(store(), job + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::not_found());
}

TEST_F(TransferJournalTest, ThePlanReaderReadsOnlyTheJobsKindAndPlan) {
  const std::int64_t job = start(true);
  // The rest of the row is not the reader's concern: a scope that no longer reads does not stop it.
  exec(db(), "UPDATE jobs SET source_json='{\"account_id\":\"x\"}',target_json='[]' WHERE id=" +
                 std::to_string(job));
  auto loaded = load_message_transfer_plan(store(), job);
  ASSERT_TRUE(loaded) << loaded.error().debug_string();
  // The job's source and target no longer read, but whether it is a move is still known, since
  // that comes from the kind.
  EXPECT_TRUE(loaded->move);
  ASSERT_TRUE(loaded->plan);
  EXPECT_EQ(loaded->plan->sources.size(), 1u);
  // Without its JSON quotes the kind is not valid JSON. It is reported as unreadable, not as a job
  // of another kind.
  exec(db(), "UPDATE jobs SET kind='MoveMessages' WHERE id=" + std::to_string(job));
  auto unreadable = load_message_transfer_plan(store(), job);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), StoreErrorKind::Json);
}

TEST_F(TransferJournalTest, ReleasingAnItemsStageGivesBackOnlyWhatItHolds) {
  // Describes the item before the release, with or without staged bytes, the count on their blob
  // and who holds the message, and then the count and the hold expected after it.
  struct Case {
    const char* name;
    bool staged;
    std::int64_t refcount;  // of the staged blob before the release
    bool other_job_holds;
    std::int64_t refcount_after;
    bool held_after;
  };
  // The third case gives back the bytes but not the message, which another job has taken. The last
  // one starts from a count of 0 and must stay there instead of going below.
  const std::vector<Case> cases = {
      {"staged and held", true, 1, false, 0, false},
      {"never staged", false, 0, false, 0, false},
      {"held by another job", true, 1, true, 0, true},
      {"a count already at 0", true, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t job = start(true);
    if (c.staged) {
      ASSERT_TRUE(stage()(store(), job));
      // There is one blob in the table at this point, so the update needs no condition.
      exec(db(), "UPDATE blobs SET refcount=" + std::to_string(c.refcount));
    }
    const std::int64_t other_job = job + 1000;
    if (c.other_job_holds) {
      // The second job is a copy of the first one's row under another id. It needs no items,
      // because only its id as the holder of the message matters.
      exec(db(),
           "INSERT INTO jobs(id,kind,source_json,target_json,options_json,created_at,updated_at) SELECT " +
               std::to_string(other_job) +
               ",kind,source_json,target_json,options_json,created_at,updated_at FROM jobs WHERE id=" +
               std::to_string(job));
      exec(db(), "UPDATE messages SET in_flight_job_id=" + std::to_string(other_job) +
                     " WHERE id=" + std::to_string(message));
    }
    ASSERT_TRUE(release_job_item_stage(db(), job, 0));
    EXPECT_EQ(staged_references(), c.refcount_after);
    EXPECT_EQ(in_flight(), c.held_after ? other_job : 0);
    // The item's fingerprint is cleared in all four cases. A second release would then find
    // nothing to give back.
    EXPECT_EQ(scalar(db(), "SELECT fingerprint IS NULL FROM job_items WHERE job_id=" + std::to_string(job)),
              1);
    // The fixture's message is free for the next case.
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL");
    // The tables are emptied directly, with the items before the jobs they belong to and the blobs
    // last, so that no count carries over into the next case.
    exec(db(), "DELETE FROM job_items");
    exec(db(), "DELETE FROM jobs");
    exec(db(), "DELETE FROM blobs");
  }
}

TEST_F(TransferJournalTest, AMessageWaitingForPurgeOrMissingIsRefusedTheChange) {
  EXPECT_TRUE(ensure_message_not_in_transfer(db(), message));
  // The purge is an operation queued for the account, and the message refers to it by row id. That
  // id is read right after the insert, before another insert could change it.
  exec(db(), "INSERT INTO local_ops(account_id,kind,payload_json,created_at) VALUES(" +
                 std::to_string(account) + ",'\"Delete\"','[]',0)");
  exec(db(), "UPDATE messages SET pending_purge=" + std::to_string(db().last_insert_rowid()) +
                 " WHERE id=" + std::to_string(message));
  // A message waiting to be purged gets the same answer as one held by a job, so a caller has one
  // refusal to handle for both.
  EXPECT_EQ(ensure_message_not_in_transfer(db(), message),
            std::unexpected(
                StoreError::conflict("Message is being transferred; cancel its job or wait for completion")));
  EXPECT_EQ(ensure_message_not_in_transfer(db(), message + 1000), std::unexpected(StoreError::not_found()));
}

/// Gives `copy` the bytes `raw`, with their digest and size.
void with_bytes(qt::DestinationCopy& copy, const std::string& raw) {
  // The bytes, their fingerprint and their size are set together, so a copy with other content is
  // still consistent in itself. The cases that need a false size or fingerprint change that field
  // afterwards.
  copy.raw = std::make_shared<const std::string>(raw);
  copy.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  copy.header.size = raw.size();
}

/// The destination copy of the fixture's imported item as a server would report it: the receipt's
/// message in the target folder, with `raw` as its bytes.
qt::DestinationCopy destination_copy(std::int64_t account, const std::string& raw = kRaw,
                                     const std::string& remote_id = "copy-1",
                                     const std::string& folder = "INBOX") {
  qt::DestinationCopy copy;
  copy.header = MailStoreTest::envelope(account, remote_id, folder, 1'700'000'100, "Hello");
  with_bytes(copy, raw);
  // These search terms come with the copy instead of being worked out from its bytes, so a test
  // can recognise them in the index later.
  copy.terms = SearchDocument{"Hello", "Alice alice@example.org", "bob@example.org", "Body", ""};
  return copy;
}

// Adds the state that verification starts from: an item imported as copy-1 while the destination
// account has no message row yet.
class DestinationRecordTest : public TransferJournalTest {
 protected:
  /// A job whose item is imported at the destination under "copy-1".
  std::int64_t imported_job(bool move) {
    const std::int64_t job = start(move);
    EXPECT_TRUE(stage()(store(), job));
    EXPECT_TRUE(imported()(store(), job));
    return job;
  }
  std::int64_t destination_rows() {
    return scalar(db(), "SELECT count(*) FROM messages WHERE account_id=" + std::to_string(other));
  }
};

// A copy that is not the receipt's message, not whole, elsewhere or different is refused, and leaves no
// row and no blob reference behind.
TEST_F(DestinationRecordTest, ACopyThatIsNotTheStagedMessageIsRefusedWithoutATrace) {
  struct Case {
    const char* what;
    std::function<void(qt::DestinationCopy&)> change;
    std::string error;
  };
  // Some cases contradict themselves, with a size or a fingerprint that does not fit their bytes;
  // others are sound but are not the staged message. Only the wrong folder has an error of its
  // own.
  const std::vector<Case> cases = {
      {"another message", [&](auto& c) { c.header.remote.remote_id = "copy-2"; },
       "Destination MIME does not match the staged source"},
      {"a size that is not the copy's", [](auto& c) { c.header.size += 1; },
       "Destination MIME does not match the staged source"},
      {"a digest that is not the copy's", [](auto& c) { c.fingerprint.bytes[0] ^= 1; },
       "Destination MIME does not match the staged source"},
      {"another folder", [&](auto& c) { c.header.folder.remote_id = "Archive"; },
       "Destination receipt belongs to another folder"},
      {"no bytes", [](auto& c) { c.raw.reset(); }, "Destination MIME does not match the staged source"},
      {"other bytes", [](auto& c) { with_bytes(c, "Subject: Other\r\n\r\nBody\r\n"); },
       "Destination MIME does not match the staged source"},
      {"a trace line in front, at an IMAP destination",
       [](auto& c) { with_bytes(c, "Received: from importer\r\n" + kRaw); },
       "Destination MIME does not match the staged source"},
  };
  // One job serves all the cases, which works only because a refusal leaves the item at imported
  // and its bytes held.
  const std::int64_t job = imported_job(true);
  const std::int64_t references = staged_references();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto copy = destination_copy(other);
    c.change(copy);
    auto verified = qt::verify_destination_message(store(), job, 0, copy);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), c.error);
    EXPECT_EQ(destination_rows(), 0);
    EXPECT_EQ(staged_references(), references);
    // Exactly one blob is still in use, the staged source. A copy that was stored before it was
    // refused would make it two.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM blobs WHERE refcount>0"), 1);
  }
  // An item not yet imported has no copy to verify.
  const std::int64_t fresh = [&] {
    // The first job still holds the message, so the hold is cleared by hand before a second job is
    // made. Its item stays at pending and has no receipt a copy could be checked against.
    exec(db(), "UPDATE messages SET in_flight_job_id=NULL");
    return start(false);
  }();
  auto early = qt::verify_destination_message(store(), fresh, 0, destination_copy(other));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Destination has no active import receipt");
}

// A destination that puts one trace line in front of an import is held to the MIME reader's rule for
// that line, which the caller hands over: the copy is recorded only when the rule accepts it.
TEST_F(DestinationRecordTest, ATraceLineInFrontIsJudgedByTheGivenRule) {
  // The kind of the destination account decides whether a line in front of the message is
  // considered at all. In the test before, an IMAP account refused the same line outright.
  exec(db(), "UPDATE accounts SET kind='gmail' WHERE id=" + std::to_string(other));
  const std::string traced = "Received: from importer\r\n" + kRaw;
  struct Case {
    const char* what;
    std::function<bool(std::string_view, std::string_view)> rule;
    bool recorded;
  };
  // The accepting rule stands last because it leaves a row behind. It also checks what it is
  // given: the staged bytes first and the copy, with the added line, second.
  const std::vector<Case> cases = {
      {"no rule", nullptr, false},
      {"a rule that refuses the line", [](std::string_view, std::string_view) { return false; }, false},
      {"a rule that accepts it",
       [&](std::string_view staged, std::string_view copy) { return staged == kRaw && copy == traced; },
       true},
  };
  const std::int64_t job = imported_job(false);
  for (const auto& c : cases) {
    auto copy = destination_copy(other, traced);
    // The rule travels with the copy, and without one the traced copy is refused. An unset rule
    // does not count as consent.
    copy.matches_with_trace_header = c.rule;
    auto verified = qt::verify_destination_message(store(), job, 0, copy);
    EXPECT_EQ(verified.has_value(), c.recorded) << c.what;
    EXPECT_EQ(destination_rows(), c.recorded ? 1 : 0) << c.what;
  }
}

// The verified copy becomes the destination's row at once, with its body, search entry and what the user
// set on the source; verifying again (a repeat after an interruption) changes nothing.
TEST_F(DestinationRecordTest, AVerifiedCopyIsRecordedOnceWithTheSourcesMarks) {
  // Two categories are put on the source. One is deleted after the plan was recorded, so the plan
  // names a category that no longer exists when the copy is written.
  exec(db(), "INSERT INTO categories(id,name,colour) VALUES(31,'Travel','#0a0'),(32,'Gone','#a00')");
  exec(db(), "INSERT INTO message_categories(message_id,category_id) VALUES(" + std::to_string(message) +
                 ",31),(" + std::to_string(message) + ",32)");
  exec(db(), "UPDATE messages SET importance=-1,followup_due=1700086400,followup_done=0 WHERE id=" +
                 std::to_string(message));
  const std::int64_t job = imported_job(true);
  exec(db(), "DELETE FROM categories WHERE id=32");  // deleted since the job was recorded
  // The second round repeats the call with the same copy. The same values must hold again: one
  // row, one search entry, a folder total of 1 and no further reference.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto verified = qt::verify_destination_message(store(), job, 0, destination_copy(other));
    ASSERT_TRUE(verified) << verified.error().debug_string();
    const std::string row = std::to_string(verified->value());
    EXPECT_EQ(destination_rows(), 1);
    EXPECT_EQ(message_id(other, "copy-1"), verified->value());
    EXPECT_EQ(scalar(db(), "SELECT folder_id FROM messages WHERE id=" + row), target);
    EXPECT_EQ(scalar(db(), "SELECT body_cached FROM messages WHERE id=" + row), 1);
    EXPECT_EQ(scalar(db(), "SELECT importance FROM messages WHERE id=" + row), -1);
    EXPECT_EQ(scalar(db(), "SELECT followup_due FROM messages WHERE id=" + row), 1700086400);
    // The plan lists two categories and the new row gets one. The deleted category is left out and
    // does not make the verification fail.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message_categories WHERE message_id=" + row), 1);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts_map WHERE message_id=" + row), 1);
    EXPECT_EQ(scalar(db(), "SELECT total_count FROM folders WHERE id=" + std::to_string(target)), 1);
    // One reference for the item's staged bytes, one for the row's body (the same bytes).
    EXPECT_EQ(staged_references(), 2);
  }
}

// A row the destination's sync made before the copy was verified takes the copy as its body; the
// destination's own importance and follow-up stay. A row that holds other bytes, or that other work
// holds, is refused.
TEST_F(DestinationRecordTest, ARowTheSyncMadeFirstTakesTheCopyUnlessItIsTaken) {
  // The source and the destination row get different marks, -1 against 1 and two different dates,
  // so the checks below can tell whose values survived.
  exec(db(), "UPDATE messages SET importance=-1,followup_due=1700086400,followup_done=1 WHERE id=" +
                 std::to_string(message));
  const std::int64_t job = imported_job(false);
  // The sync has already made the row for copy-1, with its envelope but without a body.
  // Verification has to fill this row and not add a second one.
  auto synced = apply(other, {element(target, {envelope(other, "copy-1", "INBOX", 1'700'000'100)})});
  ASSERT_TRUE(synced) << synced.error().debug_string();
  const std::int64_t row = message_id(other, "copy-1");
  exec(db(), "UPDATE messages SET importance=1,followup_due=1800000000,followup_done=0 WHERE id=" +
                 std::to_string(row));
  // Any other job id is enough to mark the row as taken; no such job has to exist for the refusal.
  exec(db(), "UPDATE messages SET in_flight_job_id=" + std::to_string(job + 100) +
                 " WHERE id=" + std::to_string(row));
  auto busy = qt::verify_destination_message(store(), job, 0, destination_copy(other));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Destination message has another active operation");
  exec(db(), "UPDATE messages SET in_flight_job_id=NULL WHERE id=" + std::to_string(row));

  auto verified = qt::verify_destination_message(store(), job, 0, destination_copy(other));
  ASSERT_TRUE(verified) << verified.error().debug_string();
  // The returned id is the one the sync gave the row, so whatever already refers to that row still
  // finds the message.
  EXPECT_EQ(verified->value(), row);
  EXPECT_EQ(destination_rows(), 1);
  const std::string where = " FROM messages WHERE id=" + std::to_string(row);
  EXPECT_EQ(scalar(db(), "SELECT body_cached" + where), 1);
  EXPECT_EQ(scalar(db(), "SELECT importance" + where), 1);
  EXPECT_EQ(scalar(db(), "SELECT followup_due" + where), 1800000000);
  EXPECT_EQ(scalar(db(), "SELECT followup_done" + where), 0);
  // Its search entry is the whole message's now, not the envelope's.
  auto sidecar = load_message_sidecar(db(), row);
  ASSERT_TRUE(sidecar && sidecar->index) << (sidecar ? "no terms" : sidecar.error().debug_string());
  // The envelope brought no body text, so the word Body can only come from the terms handed over
  // with the copy.
  EXPECT_EQ(sidecar->index->body, "Body");

  // The row now holds the copy's bytes: another copy cannot replace them.
  exec(db(), "UPDATE job_items SET state='verified'");
  // The copy differs in its last line ending alone, LF instead of CR LF. That already makes it
  // other bytes than the ones the row holds.
  auto other_bytes = destination_copy(other, "Subject: Hello\r\nMessage-ID: <a@example.org>\r\n\r\nBody\n");
  auto overwritten = qt::verify_destination_message(store(), job, 0, other_bytes);
  ASSERT_FALSE(overwritten);
  EXPECT_EQ(overwritten.error().message(), "Destination canonical MIME cannot be overwritten");
}

}  // namespace
}  // namespace quillpost_store::testing
