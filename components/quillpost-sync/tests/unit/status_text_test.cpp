/*
 * Pins down what the sync engine tells the user and when it tries again, by calling its functions
 * directly with hand-made errors and comparing exact results. No store, server or clock takes
 * part. The first three tests turn a SyncError into a sentence, a retry delay, or a warning with a
 * flag that ends the pass. The last two follow a SyncStatus: first through a watch channel, where
 * each publish call changes the record left by the one before, then to JSON and back. The texts
 * are compared word for word, so a change of wording in the engine has to be made here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_platform/watch.hpp"
#include "quillpost_sync/actor/sync_actor.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync {
namespace {

namespace qc = quillpost_contracts;
using qc::provider::ProviderError;
using quillpost_store::SqlError;
using quillpost_store::StoreError;
using namespace std::chrono_literals;

// Builds the error from an extended SQLite code alone. The low byte of such a code is its primary
// code, so 517 (2 * 256 + 5) gives 517 & 0xff = 5, the same primary code as plain 5.
SyncError sqlite(int extended) {
  return SyncError::store(
      StoreError::sql(SqlError{quillpost_store::SqlCondition::Sqlite, extended & 0xff, extended, {}}));
}

TEST(SyncErrorText, StoreErrorsReadAsTheUserSeesThem) {
  struct Case {
    SyncError error;
    std::string text;
  };
  // Codes 5 and 517 share the busy sentence because their primary code is the same, yet the number
  // shown is the extended one. Code 1 has no sentence of its own here and gets the general text.
  // StoreError::busy() is a different case from SQLite's busy: it speaks of the account, not of
  // the database.
  const Case cases[] = {
      {sqlite(5), "The local mail database is busy. Try again shortly (SQLite code 5)."},
      {sqlite(517), "The local mail database is busy. Try again shortly (SQLite code 517)."},
      {sqlite(13), "The disk is full. Free space before retrying synchronization (SQLite code 13)."},
      {sqlite(1),
       "The local mail database could not complete synchronization. Try reconnecting; if it returns, report "
       "this code (SQLite code 1)."},
      {SyncError::store(StoreError::busy()), "Account is processing another operation."},
      {SyncError::store(StoreError::unsupported("Calendar provider")),
       "Synchronization is not supported for this operation: Calendar provider"},
      {SyncError::store(StoreError::conflict("Folder sync token changed")),
       "Local synchronization conflict: Folder sync token changed. Try again."},
      {SyncError::store(StoreError::io_errno(ENOSPC)),
       "There is not enough disk space for mail. Free some space, then try again."},
      {SyncError::store(StoreError::io_errno(EIO)),
       "Local mail files could not be accessed (Uncategorized). Check disk availability and permissions, "
       "then try "
       "again."},
      {SyncError::worker_stopped(), "Sync worker stopped"},
      {SyncError::notice("Sender permission rejected by the server"),
       "Sender permission rejected by the server"},
      {SyncError::provider(ProviderError::unsupported("Mail synchronization")),
       ProviderError::unsupported("Mail synchronization").display_text()},
  };
  for (const auto& c : cases) EXPECT_EQ(actor::describe_sync_error(c.error), c.text);
}

// Each ladder is indexed by the count passed in, starting at 0, and its last rung repeats: for
// network failures count 3 gives 300 s and so does count 7. An empty result means that no delay is
// offered for that error.
TEST(RetryDelay, FollowsTheLaddersOfEachKind) {
  const auto network = SyncError::provider(ProviderError::network("down"));
  const std::chrono::milliseconds expected_network[] = {5s, 15s, 60s, 300s, 300s};
  const std::uint64_t counts[] = {0, 1, 2, 3, 7};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(actor::retry_delay(network, counts[i]), expected_network[i]);

  // A busy database clears sooner than a lost network, so its rungs are shorter. The extended code
  // 517 must reach this ladder through its primary code 5.
  const std::chrono::milliseconds expected_busy[] = {1s, 2s, 5s, 10s, 10s};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(actor::retry_delay(sqlite(517), counts[i]), expected_busy[i]);
  EXPECT_EQ(actor::retry_delay(sqlite(6), 0), std::nullopt) << "SQLITE_LOCKED is not retried on a schedule";

  // For throttling the server's delay decides, not the count. A wait below one second is raised to
  // 1 s, and count 3 does not lengthen it. The 120 s wait below passes through unchanged although
  // the count is 0.
  qc::provider::Throttle short_wait;
  short_wait.retry_after = qc::Duration{0, 200'000'000};
  EXPECT_EQ(actor::retry_delay(SyncError::provider(ProviderError::throttled(short_wait)), 3), 1s);
  qc::provider::Throttle long_wait;
  long_wait.retry_after = qc::Duration{120, 0};
  EXPECT_EQ(actor::retry_delay(SyncError::provider(ProviderError::throttled(long_wait)), 0), 120s);

  // Waiting alone does not cure a missing sign-in, so no delay is given.
  EXPECT_EQ(actor::retry_delay(
                SyncError::provider(ProviderError::auth(qc::provider::AuthError::SignInRequired)), 0),
            std::nullopt);
  // A busy account has no rung here either. The actor handles it apart from these ladders, with a
  // fixed wait of 250 ms that sync_actor_test.cpp checks.
  EXPECT_EQ(actor::retry_delay(SyncError::store(StoreError::busy()), 0), std::nullopt);
  EXPECT_EQ(actor::retry_delay(SyncError::notice("x"), 0), std::nullopt);
}

TEST(StepWarning, KeepsOnlyFailuresThatMustStopThePass) {
  // A step that ended without an error leaves no warning at all, rather than an empty text.
  EXPECT_FALSE(step_warning("Contacts", std::nullopt).warning);
  // A network failure in one step becomes a warning prefixed with the step's name, and the pass
  // may go on to its other steps.
  auto network = step_warning("Contacts", SyncError::provider(ProviderError::network("x")));
  EXPECT_EQ(network.warning, "Contacts: " + ProviderError::network("x").display_text());
  EXPECT_FALSE(network.fatal);
  EXPECT_EQ(step_warning("Tasks", SyncError::worker_stopped()).warning, "Tasks: Sync worker stopped");
  // These failures concern more than the step that met them: the account is held elsewhere, the
  // database is busy, or the server asked for a pause. Carrying on with the next step would run
  // into the same obstacle, so fatal is set.
  EXPECT_TRUE(step_warning("Calendar", SyncError::store(StoreError::busy())).fatal);
  EXPECT_TRUE(step_warning("Calendar", sqlite(5)).fatal);
  qc::provider::Throttle t;
  t.retry_after = qc::Duration{3, 0};
  EXPECT_TRUE(step_warning("Calendar", SyncError::provider(ProviderError::throttled(t))).fatal);
}

// The order of the calls matters: the warnings and transfer figures set halfway must still be
// there after the later change to idle.
TEST(StatusChannel, ProgressTextsAndWarnings) {
  auto [tx, rx] = quillpost_platform::watch_channel<actor::SyncStatus>(
      actor::make_status(qc::identity::LocalId::from_row(3), actor::kSyncing));
  using mail::MailProgress;
  // With no folders there is no fraction to compute, so progress is absent instead of 0 / 0. One
  // of four folders below gives 1 / 4 = 0.25.
  mail::mail_progress_text(tx, MailProgress{MailProgress::FoldersChecked{std::nullopt, 0, 0}});
  EXPECT_EQ(rx.borrow().detail, "Mail folders checked: 0 of 0");
  EXPECT_EQ(rx.borrow().progress, std::nullopt);
  mail::mail_progress_text(tx, MailProgress{MailProgress::FoldersChecked{"INBOX", 1, 4}});
  EXPECT_EQ(rx.borrow().detail, "Checking INBOX: 1 of 4 folders complete");
  EXPECT_EQ(rx.borrow().progress, 0.25);
  mail::mail_progress_text(tx, MailProgress{MailProgress::MovedDeletedChecked{50, 120}});
  EXPECT_EQ(rx.borrow().detail, "Checking moved and deleted messages: 50 of 120");
  mail::mail_progress_text(tx, MailProgress{MailProgress::LoadingRecent{"INBOX"}});
  EXPECT_EQ(rx.borrow().detail, "Loading recent mail from INBOX\u2026");

  // Both values are planted before the download texts and the state change, so the checks at the
  // end show that neither call wipes them.
  actor::publish_warnings(tx, std::nullopt, std::string("Calendar: down"), std::nullopt);
  tx.send_modify([](actor::SyncStatus& s) { s.transfer = actor::TransferStatus{10, 2.0}; });
  publish_download_progress(tx, "Inbox", 120, 480);
  EXPECT_EQ(rx.borrow().detail, "Downloading Inbox: 120 of 480 known messages available offline");
  EXPECT_EQ(rx.borrow().progress, 0.25);
  // More messages can be reported offline than are known: 9 / 5 would be 1.8, and the fraction is
  // capped at 1.0. A total of 0 gives no fraction.
  publish_download_progress(tx, "Inbox", 9, 5);
  EXPECT_EQ(rx.borrow().progress, 1.0);
  publish_download_progress(tx, "Inbox", 0, 0);
  EXPECT_EQ(rx.borrow().progress, std::nullopt);

  // Going idle drops the progress, which belonged to the work just ended, but must leave the
  // warnings and transfer figures alone.
  actor::publish_status(tx, actor::kIdle, std::nullopt);
  const auto s = rx.borrow();
  EXPECT_EQ(s.state, actor::SyncState::idle);
  EXPECT_EQ(s.progress, std::nullopt);
  EXPECT_EQ(s.warnings, std::vector<std::string>{"Calendar: down"}) << "warnings survive a state change";
  EXPECT_TRUE(s.transfer.has_value()) << "transfer figures survive a state change";
  actor::publish_warnings(tx, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(rx.borrow().warnings, std::nullopt) << "no warning is an absent list, not an empty one";
}

// The optional fields follow two rules: detail and progress are written as null when empty, while
// transfer and warnings are omitted altogether. A reader of the record has to accept both forms.
TEST(StatusChannel, AbsentTransferFiguresAndWarningsAreLeftOutOfTheRecord) {
  auto status = actor::make_status(qc::identity::LocalId::from_row(3), actor::kSyncing);
  EXPECT_EQ(qc::json::to_json_text(status),
            R"({"account_id":"3","state":"syncing","detail":null,"progress":null})");
  // The tree sorts its keys by name, so state comes last here, whereas the direct text above keeps
  // the record's own order. The two outputs hold the same data but cannot be compared as strings.
  EXPECT_EQ(qc::json::to_tree(status).dump(),
            R"({"account_id":"3","detail":null,"progress":null,"state":"syncing"})");
  status.transfer = actor::TransferStatus{10, 2.0};
  status.warnings = std::vector<std::string>{"Calendar: down"};
  EXPECT_EQ(qc::json::to_json_text(status),
            R"({"account_id":"3","state":"syncing","detail":null,"progress":null,)"
            R"("transfer":{"received_bytes":10,"bytes_per_second":2.0},"warnings":["Calendar: down"]})");
  // The way back: keys that are missing from the text must read as absent values, not as a parse
  // failure.
  auto read = qc::json::read_json<actor::SyncStatus>(
      R"({"account_id":"3","state":"idle","detail":null,"progress":null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transfer, std::nullopt);
  EXPECT_EQ(read->warnings, std::nullopt);
}

}  // namespace
}  // namespace quillpost_sync
