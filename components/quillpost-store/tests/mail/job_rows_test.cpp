// Who is told of a job's changes: nobody of its creation, and each later change of its row under the
// account the job delivers to.

#include <gtest/gtest.h>

#include <functional>

#include "mail_fixture.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/job_rows.hpp"
#include "quillpost_store/parts/transfer_journal.hpp"

namespace quillpost_store::testing {
namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;

/// Whether a store step succeeded, whatever it answered.
template <class T>
std::expected<void, StoreError> answered(const std::expected<T, StoreError>& result) {
  QP_CHECK(result);
  // A success with any payload becomes a void success, so steps that answer with a row and steps
  // that answer with nothing fit the one std::function signature of the tables below.
  return {};
}

// Two accounts are set up so that a notice sent under the wrong end of the job shows: source and
// target differ in their id.
class JobRowsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // next lines would go on to use a store that was not set up.
    if (HasFatalFailure()) return;
    source.account_id = LocalId::from_row(add_account("imap"));
    target.account_id = LocalId::from_row(add_account("imap"));
  }

  /// The accounts of the jobs notices sent since `receiver` was made, each naming only `job`.
  static std::vector<std::int64_t> jobs_notices(quillpost_platform::BroadcastReceiver<StoreChange>& receiver,
                                                std::int64_t job) {
    std::vector<std::int64_t> accounts;
    // Takes what is queued until the receiver is empty, so a later call sees just the changes made
    // after this one. Both tests with several checks on one receiver rely on that.
    for (auto change = receiver.try_recv(); change; change = receiver.try_recv()) {
      if (change->scope != ChangeScope::Jobs) continue;
      // The id is checked here without stopping, so a notice naming another job fails the test
      // while its account still reaches the caller's comparison.
      EXPECT_EQ(change->ids, std::vector<LocalId>{LocalId::from_row(job)});
      accounts.push_back(change->account.value());
    }
    return accounts;
  }

  model::Scope source, target;
};

// The steps run on a single job and in table order, each from the state the one before left: a
// paused job is queued again, a failed one is started again, and a finished one is cancelled
// through update_job.
TEST_F(JobRowsTest, CreationTellsNoOneAndEachChangeIsToldUnderTheTargetsAccount) {
  // Subscribed before the job is created, since a receiver made later could not show that creation
  // stays silent.
  auto receiver = store().subscribe_changes();
  auto created =
      create_job(store(), model::JobKind::ExportFile, source, target, model::JsonValue::Object{}, 2);
  ASSERT_TRUE(created) << created.error().debug_string();
  const std::int64_t job = created->id.value();
  EXPECT_EQ(jobs_notices(receiver, job), std::vector<std::int64_t>{}) << "creation";

  // The order is total, done, failed, skipped, so this is one of two items done.
  const model::JobProgress progress{2, 1, 0, 0};
  using Change = std::function<std::expected<void, StoreError>()>;
  // fail_job and update_job already answer with nothing and are returned as they are; the other
  // steps go through answered. The lambdas hold references to locals of this test and run before
  // it ends.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"start", [&] { return answered(begin_job_run(store(), job)); }},
      {"progress",
       [&] { return answered(save_job_progress(store(), job, model::JsonValue::Object{}, progress)); }},
      {"pause", [&] { return answered(pause_running_job(store(), job, progress, "Offline")); }},
      {"queue again", [&] { return answered(queue_paused_job(store(), job, std::nullopt)); }},
      {"failure", [&]() { return fail_job(store(), job, "Stopped"); }},
      {"start again", [&] { return answered(begin_job_run(store(), job)); }},
      {"finish", [&] { return answered(finish_job(store(), job, progress, std::nullopt)); }},
      {"cancel",
       [&]() { return update_job(store(), job, model::JobState::Cancelled, progress, std::nullopt); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    QP_ASSERT_OK(change());
    // The list must hold exactly one account. Two notices for one step, none at all, or one under
    // the source's account would each fail, and the trace names the step.
    EXPECT_EQ(jobs_notices(receiver, job), std::vector<std::int64_t>{target.account_id.value()});
  }
}

// A run's own end, pause or failure leaves a job the user cancelled meanwhile cancelled.
TEST_F(JobRowsTest, ARunsOwnEndDoesNotUndoTheUsersCancel) {
  const model::JobProgress progress{2, 1, 0, 0};
  using Change = std::function<std::expected<void, StoreError>(std::int64_t)>;
  // The id is a parameter here, unlike in the table above, because each ending gets a fresh job
  // that is created inside the loop.
  const std::vector<std::pair<const char*, Change>> ends = {
      {"finish",
       [&](std::int64_t job) { return answered(finish_job(store(), job, progress, std::nullopt)); }},
      {"pause",
       [&](std::int64_t job) { return answered(pause_running_job(store(), job, progress, "Offline")); }},
      {"failure", [&](std::int64_t job) { return fail_job(store(), job, "Stopped"); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    auto created =
        create_job(store(), model::JobKind::SaveDrive, source, target, model::JsonValue::Object{}, 2);
    ASSERT_TRUE(created) << created.error().debug_string();
    const std::int64_t job = created->id.value();
    QP_ASSERT_OK(answered(begin_job_run(store(), job)));
    // The cancel comes between the run's start and its end, which is the moment the rule is about:
    // the run still believes that it is running.
    QP_ASSERT_OK(update_job(store(), job, model::JobState::Cancelled, progress, std::nullopt));
    // The late ending must answer with success. It is not an error for the run that its job was
    // cancelled; the stored state simply stays.
    QP_ASSERT_OK(end(job));
    EXPECT_EQ(text(db(), "SELECT state FROM jobs WHERE id=" + std::to_string(job)), "cancelled");
  }
}

TEST_F(JobRowsTest, AnUpdateStoresTheStateCountersAndTextWhateverTheStateWas) {
  auto created =
      create_job(store(), model::JobKind::CopyMessages, source, target, model::JsonValue::Object{}, 3);
  ASSERT_TRUE(created) << created.error().debug_string();
  const std::int64_t job = created->id.value();
  const std::string row = " FROM jobs WHERE id=" + std::to_string(job);
  // The kind is stored as JSON text, quotes included, while the state is a bare word. Raw SQL
  // against these columns has to follow that difference.
  EXPECT_EQ(text(db(), "SELECT kind" + row), "\"CopyMessages\"");
  EXPECT_EQ(text(db(), "SELECT state" + row), "queued");
  // Cutting the suffix at " WHERE" drops " FROM jobs" and leaves the condition, which an UPDATE
  // can use. The job is put in a finished state behind the store's back.
  exec(db(), "UPDATE jobs SET state='done'" + row.substr(row.find(" WHERE")));
  auto receiver = store().subscribe_changes();
  // Going from done to running is accepted: update_job checks no earlier state, unlike the endings
  // in the test above, which respect a cancel.
  QP_ASSERT_OK(update_job(store(), job, model::JobState::Running, model::JobProgress{3, 2, 1, 0}, "Offline"));
  EXPECT_EQ(text(db(), "SELECT state||','||total||','||done||','||failed||','||skipped||','||error" + row),
            "running,3,2,1,0,Offline");
  EXPECT_EQ(jobs_notices(receiver, job), std::vector<std::int64_t>{target.account_id.value()});
  QP_ASSERT_OK(
      update_job(store(), job, model::JobState::Paused, model::JobProgress{3, 2, 1, 0}, std::nullopt));
  // An absent text clears the earlier "Offline" to NULL. It neither keeps the old text nor stores
  // an empty string.
  EXPECT_EQ(scalar(db(), "SELECT error IS NULL" + row), 1);
  // The table holds one job, so the next id names no row, and the update answers not_found instead
  // of passing quietly.
  EXPECT_EQ(update_job(store(), job + 1, model::JobState::Running, model::JobProgress{}, std::nullopt),
            std::unexpected(StoreError::not_found()));
}

TEST_F(JobRowsTest, ARowIdBelowOneIsRefusedAndNothingIsRecorded) {
  // With only a row numbered -1 in the table, SQLite gives the next row the number 0.
  exec(db(),
       "INSERT INTO jobs(id,kind,source_json,target_json,options_json,created_at,updated_at) "
       "VALUES(-1,'\"ExportFile\"','{}','{}','{}',0,0)");
  auto created =
      create_job(store(), model::JobKind::ExportFile, source, target, model::JsonValue::Object{}, 1);
  EXPECT_EQ(created, std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID")));
  // The one row left is the planted -1. The job that would have had number 0 left no row behind
  // when its id was refused.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM jobs"), 1);
}

TEST_F(JobRowsTest, OptionsAndAFinishedMessageAreWrittenWithoutNotice) {
  auto created =
      create_job(store(), model::JobKind::CopyMessages, source, target, model::JsonValue::Object{}, 2);
  ASSERT_TRUE(created) << created.error().debug_string();
  const std::int64_t job = created->id.value();
  const std::string row = " FROM jobs WHERE id=" + std::to_string(job);
  // This receiver is read once, at the very end, so the closing check covers the option writes and
  // both recordings together.
  auto receiver = store().subscribe_changes();

  QP_ASSERT_OK(
      set_job_options(store(), job, model::JsonValue::Object{{"next", model::JsonValue(std::uint64_t{1})}}));
  EXPECT_EQ(text(db(), "SELECT options_json" + row), "{\"next\":1}");
  // A missing job is no error for set_job_options, whereas update_job answers not_found for one.
  QP_ASSERT_OK(set_job_options(store(), job + 1, model::JsonValue::Object{}));

  const std::int64_t folder = add_folder(target.account_id.value(), "INBOX");
  // 64 hex digits are 32 bytes of 0xaa, the same value the message's fingerprint is filled with
  // below, so the message refers to this blob row.
  const std::string hash(64, 'a');
  exec(db(), "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(x'" + hash + "',3,3,1,0)");
  model::Message message;
  message.id = LocalId::from_row(41);
  message.folder_id = LocalId::from_row(folder);
  message.remote.remote_id = "7";
  message.fingerprint.bytes.fill(0xaa);
  message.blob_ref = message.fingerprint;
  const std::string item = " FROM job_items WHERE job_id=" + std::to_string(job) + " AND seq=0";
  // In SQLite, joining NULL with || makes the whole text NULL. The three columns expected to be
  // empty are therefore tested with IS NULL and appear as the closing 111.
  const std::string columns =
      "SELECT kind||','||local_id||','||hex(fingerprint)||','||target_folder_id||','||state||','||"
      "target_remote_id||','||attempts||','||(source_folder_id IS NULL)||(last_error IS NULL)||(reason IS "
      "NULL)";
  const std::string first =
      "message,41," + std::string(64, 'A') + "," + std::to_string(folder) + ",done,7,1,111";
  // The second recording of the same item keeps the first row; the blob's count stays at 0.
  for (const char* remote : {"7", "8"}) {
    SCOPED_TRACE(remote);
    message.remote.remote_id = remote;
    // The first pass takes the blob's count from 1 to 0. On the second the item exists already, so
    // remote id 8 is not stored, attempts stays at 1 and the count does not fall to -1.
    QP_ASSERT_OK(record_transferred_message(
        store(), job, 0, message, model::JsonValue::Object{{"next", model::JsonValue(std::uint64_t{2})}}));
    EXPECT_EQ(text(db(), columns + item), first);
    EXPECT_EQ(text(db(), "SELECT options_json" + row), "{\"next\":2}");
    EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs WHERE hash=x'" + hash + "'"), 0);
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM job_items WHERE job_id=" + std::to_string(job)), 1);
  EXPECT_EQ(jobs_notices(receiver, job), std::vector<std::int64_t>{});
}

}  // namespace
}  // namespace quillpost_store::testing
