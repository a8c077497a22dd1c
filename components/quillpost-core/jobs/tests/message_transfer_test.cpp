// Mail transfer jobs over a store filled like synchronisation fills it, with fake providers standing in
// for the accounts' servers: recording, running, the store result, failures, pauses and the restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "job_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/jobs/transfers/job_control.hpp"
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_core/object/transfer_errors.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_test_support/fake_provider.hpp"
#include "quillpost_test_support/wait.hpp"
#include "quillpost_transfer/message_transfer.hpp"
#include "quillpost_transfer/runner_rules.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::model::Job;
using quillpost_contracts::model::JobKind;
using quillpost_contracts::model::JobState;
using quillpost_contracts::provider::ProviderError;
using quillpost_test_support::FakeProvider;

/// A failure that pauses a transfer at once, leaving its item where it stopped.
ProviderError sign_in_lost() {
  return ProviderError::auth(quillpost_contracts::provider::AuthError::SignInRequired);
}

/// One server account: its fake server and its folders, known to the store by the same server ids.
struct ServerAccount {
  std::int64_t id = 0;
  std::shared_ptr<FakeProvider> server;
  std::map<std::string, std::int64_t> folders;       // by name
  std::map<std::string, std::string> folder_remote;  // name -> server id
};

class TransferTest : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    if (HasFatalFailure()) return;
    alice = server_account("alice@example.org");
    bob = server_account("bob@example.org");
  }

  ServerAccount server_account(const std::string& email, AccountKind kind = AccountKind::Imap) {
    ServerAccount account;
    account.id = add_account(email, kind);
    FakeProvider::Options options;
    options.kind = kind;
    options.account_id = LocalId::from_row(account.id);
    account.server = FakeProvider::create(options);
    // Gmail's folders are labels on a message: its provider does not track folder memberships.
    if (kind == AccountKind::Gmail) account.server->set_tracks_folder_memberships(false);
    quillpost_contracts::provider::CapabilitySet capabilities;
    capabilities.mail = true;
    capabilities.mail_import = true;
    account.server->set_capabilities(capabilities);
    std::vector<FolderSpec> specs;
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::optional<FolderRole>>>{
             {"INBOX", FolderRole::Inbox}, {"Archive", std::nullopt}, {"Trash", FolderRole::Trash}}) {
      auto ref = account.server->add_folder(name, role);
      account.folder_remote[name] = ref.remote_id;
      specs.push_back(FolderSpec{ref.remote_id, role});
    }
    auto ids = add_folders(account.id, specs);
    for (const auto& [name, remote] : account.folder_remote) account.folders[name] = ids[remote];
    scheduler->set_session(LocalId::from_row(account.id), account.server);
    return account;
  }

  /// A message on the account's server and in the store (body cached unless told otherwise).
  std::int64_t mail(ServerAccount& account, const std::string& folder, const std::string& subject,
                    bool cached = true) {
    MailSpec spec;
    spec.subject = subject;
    const std::string raw = build_mail(spec);
    auto ref = account.server->add_message(account.server->ref(account.folder_remote[folder]), raw);
    return add_message(account.id, account.folders[folder], ref.remote_id, raw, 1'700'000'000, cached);
  }

  std::expected<Job, CoreError> start(const std::vector<std::int64_t>& ids, std::int64_t target, bool move) {
    return run(transfers::start_message_transfer(core(), local_ids(ids), LocalId::from_row(target), move));
  }

  Job finish(const Job& job) {
    auto ran = run(transfers::run_message_transfer(core(), job.id));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
    auto stored = quillpost_store::transfers::get_job(core().store(), job.id.value());
    EXPECT_TRUE(stored);
    return stored ? *stored : job;
  }

  std::int64_t count(const std::string& where) { return query_int("SELECT count(*) FROM " + where); }
  JobState stored_state(const Job& job) {
    auto stored = quillpost_store::transfers::get_job(core().store(), job.id.value());
    EXPECT_TRUE(stored);
    return stored ? stored->state : JobState::Failed;
  }
  std::string remote_of(std::int64_t message) {
    auto row = quillpost_store::get_message(core().store(), message);
    return row ? row->remote.remote_id : std::string();
  }

  ServerAccount alice;
  ServerAccount bob;
};

TEST_F(TransferTest, MoveWithinOneServerAccountImportsVerifiesThenDeletesTheSource) {
  const auto m = mail(alice, "INBOX", "Quarterly report");
  auto changes = core().store().subscribe_changes();
  auto moved =
      run(mail_actions::move_messages(core(), local_ids({m}), LocalId::from_row(alice.folders["Archive"])));
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_TRUE(moved->has_value());
  const Job job = **moved;
  EXPECT_EQ(job.kind, JobKind::MoveMessages);
  EXPECT_EQ(job.state, JobState::Queued);
  EXPECT_EQ(job.progress.total, 1u);
  EXPECT_EQ(spawned, std::vector<std::int64_t>{job.id.value()});

  // While the job holds the message, other actions refuse it.
  EXPECT_EQ(query_int("SELECT in_flight_job_id FROM messages WHERE id=" + std::to_string(m)), job.id.value());
  auto deleted = run(mail_actions::delete_messages(core(), local_ids({m}), true));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "Message is being transferred; cancel its job or wait for completion");
  auto again = start({m}, alice.folders["Trash"], true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Message is being transferred; cancel its job or wait for completion");

  const Job done = finish(job);
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.progress.done, 1u);
  // An account whose messages change their id when they move: the copy is imported and read back
  // before the source is deleted; the server's own move is not used.
  EXPECT_EQ(alice.server->call_count("move_messages"), 0u);
  EXPECT_EQ(alice.server->call_count("import_message"), 1u);
  const auto on_server = alice.server->messages_in(alice.server->ref(alice.folder_remote["Archive"]));
  ASSERT_EQ(on_server.size(), 1u);
  EXPECT_TRUE(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).empty());
  // The source row is gone and the verified copy has its row in Archive at once.
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 0);
  const std::string archived = "messages WHERE folder_id=" + std::to_string(alice.folders["Archive"]);
  ASSERT_EQ(count(archived), 1);
  EXPECT_EQ(remote_of(query_int("SELECT id FROM " + archived)), on_server.front());
  EXPECT_EQ(count("messages WHERE in_flight_job_id IS NOT NULL"), 0);

  // Every change of the job record was announced for the job.
  std::size_t job_notices = 0;
  while (auto change = changes.try_recv()) {
    if (change->scope == quillpost_store::ChangeScope::Jobs && change->ids == std::vector<LocalId>{job.id})
      ++job_notices;
  }
  EXPECT_GE(job_notices, 3u);  // recorded, running, item done / closed
}

// A copy within one account that the server made under an earlier form of the job reached imported
// without staged bytes: it finishes from there, without importing again, and the source stays.
// An item within one account recorded past staging without staged bytes has nothing to compare its
// copy with: it fails, nothing is imported, and the source stays where it was.
TEST_F(TransferTest, AnItemWithinOneAccountWithoutStagedBytesFails) {
  const auto m = mail(alice, "INBOX", "Copied earlier");
  auto job = start({m}, alice.folders["Archive"], false);
  ASSERT_TRUE(job) << job.error().message;
  MailSpec spec;
  spec.subject = "Copied earlier";
  const auto copied =
      alice.server->add_message(alice.server->ref(alice.folder_remote["Archive"]), build_mail(spec));
  exec_sql("UPDATE job_items SET state='imported',target_remote_id='" + copied.remote_id +
           "' WHERE job_id=" + std::to_string(job->id.value()));
  const auto headers = alice.server->call_count("fetch_headers");
  finish(*job);
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->items.at(0).state, "failed");
  EXPECT_EQ(alice.server->call_count("import_message"), 0u);
  EXPECT_EQ(alice.server->call_count("fetch_headers"), headers);
  EXPECT_EQ(query_int("SELECT folder_id FROM messages WHERE id=" + std::to_string(m)),
            alice.folders["INBOX"]);
}

TEST_F(TransferTest, DeletingToTheTrashIsAMoveJobThatHidesTheMessageAtOnce) {
  const auto m = mail(alice, "INBOX", "Unwanted");
  const std::string inbox_total =
      "SELECT total_count FROM folders WHERE id=" + std::to_string(alice.folders["INBOX"]);
  EXPECT_EQ(query_int(inbox_total), 1);
  ASSERT_TRUE(run(mail_actions::delete_messages(core(), local_ids({m}), false)));
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(query_int(inbox_total), 0);  // hidden while the job moves it to the trash
  auto job = quillpost_store::transfers::get_job(core().store(), spawned.front());
  ASSERT_TRUE(job);
  EXPECT_EQ(finish(*job).state, JobState::Done);
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE subject='Unwanted' AND folder_id=" +
                      std::to_string(alice.folders["Trash"])),
            1);
  EXPECT_EQ(query_int(inbox_total), 0);
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["Trash"])).size(), 1u);
}

TEST_F(TransferTest, CopyWithinOneServerAccountImportsAVerifiedCopyAndLeavesTheSource) {
  const auto m = mail(alice, "INBOX", "Keep me");
  auto job = start({m}, alice.folders["Archive"], false);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->kind, JobKind::CopyMessages);
  scheduler->clear();
  EXPECT_EQ(finish(*job).state, JobState::Done);
  EXPECT_EQ(alice.server->call_count("copy_messages"), 0u);
  EXPECT_EQ(alice.server->call_count("import_message"), 1u);
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["Archive"])).size(), 1u);
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).size(), 1u);
  // The source stays as it was; the copy has its row at once.
  EXPECT_EQ(query_int("SELECT folder_id FROM messages WHERE id=" + std::to_string(m)),
            alice.folders["INBOX"]);
  EXPECT_EQ(
      count("messages WHERE subject='Keep me' AND folder_id=" + std::to_string(alice.folders["Archive"])), 1);
  EXPECT_EQ(count("messages WHERE in_flight_job_id IS NOT NULL"), 0);
}

// After its run, a move asks its source account for a pass (one that read the folder before the move
// could have brought the moved message back); a copy, whose rows the run recorded, asks for none.
// The copy's row describes the message as the destination reports it (its header), not as the program
// reads the bytes: here the destination reports the subject alone, and no addresses.
TEST_F(TransferTest, TheCopysRowTakesWhatTheDestinationReports) {
  const auto m = mail(alice, "INBOX", "Reported as kept");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(finish(*job).state, JobState::Done);
  const auto inbox = bob.server->ref(bob.folder_remote["INBOX"]);
  const auto held = bob.server->messages_in(inbox);
  ASSERT_EQ(held.size(), 1u);
  auto reported = run(bob.server->fetch_headers(inbox, {bob.server->ref(held.front())}));
  ASSERT_TRUE(reported && reported->size() == 1u);
  EXPECT_EQ(reported->front().subject, "Reported as kept");
  EXPECT_TRUE(reported->front().from.empty());
  EXPECT_EQ(count("messages WHERE subject='Reported as kept' AND from_json='[]' AND folder_id=" +
                  std::to_string(bob.folders["INBOX"])),
            1);
  EXPECT_EQ(count("messages WHERE from_json<>'[]' AND id=" + std::to_string(m)), 1);
}

TEST_F(TransferTest, AfterTheRunOnlyAMovesSourceIsAskedForAPass) {
  struct Case {
    const char* name;
    bool move;
    bool to_bob;
    std::vector<std::int64_t> asked;
  };
  const std::vector<Case> cases{
      {"copy within Alice", false, false, {}},
      {"copy to Bob", false, true, {}},
      {"move within Alice", true, false, {alice.id}},
      {"move to Bob", true, true, {alice.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = mail(alice, "INBOX", c.name);
    auto job = start({m}, c.to_bob ? bob.folders["Archive"] : alice.folders["Archive"], c.move);
    ASSERT_TRUE(job) << job.error().message;
    scheduler->clear();
    EXPECT_EQ(finish(*job).state, JobState::Done);
    std::vector<std::int64_t> asked;
    for (const auto& request : scheduler->requests()) asked.push_back(request.account);
    EXPECT_EQ(asked, c.asked);
  }
}

// A batch of moves takes its sources away together once every copy is verified. A removal refused as a
// whole leaves every source where it is: a lost sign-in pauses the job with all items verified, anything
// else lets each item take its own source away. Either way each source goes once and each copy exists once.
TEST_F(TransferTest, ABatchOfMovesTakesItsSourcesAwayTogetherAndExactlyOnce) {
  struct Case {
    const char* name;
    std::optional<ProviderError> removal_failure;
    JobState first_run;
  };
  const std::vector<Case> cases = {{"removed together", std::nullopt, JobState::Done},
                                   {"network", ProviderError::network("connection reset"), JobState::Done},
                                   {"sign-in lost", sign_in_lost(), JobState::Paused}};
  std::size_t copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i)
      ids.push_back(mail(alice, "INBOX", std::string(c.name) + " " + std::to_string(i)));
    if (c.removal_failure) alice.server->fail_next("delete_messages", *c.removal_failure);
    auto job = start(ids, bob.folders["Archive"], true);
    ASSERT_TRUE(job) << job.error().message;
    const std::string where = " WHERE job_id=" + std::to_string(job->id.value());
    EXPECT_EQ(finish(*job).state, c.first_run);
    copies += 3;
    EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["Archive"])).size(), copies);
    if (c.first_run == JobState::Paused) {
      EXPECT_EQ(count("job_items" + where + " AND state='verified'"), 3);
      EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).size(), 3u);
      EXPECT_EQ(finish(*job).state, JobState::Done);
      EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["Archive"])).size(), copies);
    }
    EXPECT_EQ(count("job_items" + where + " AND state='done'"), 3);
    EXPECT_TRUE(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).empty());
    for (const auto id : ids) EXPECT_EQ(count("messages WHERE id=" + std::to_string(id)), 0);
  }
}

TEST_F(TransferTest, MoveBetweenServerAccountsImportsThenDeletesTheSource) {
  const auto cached = mail(alice, "INBOX", "Cached body");
  const auto remote_only = mail(alice, "INBOX", "Body on the server only", false);
  auto job = start({cached, remote_only}, bob.folders["Archive"], true);
  ASSERT_TRUE(job) << job.error().message;
  const Job done = finish(*job);
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.progress.done, 2u);
  // The cached body came from the blob store, the other from Alice's server; before each source went,
  // Alice's copy was read once more and found to be the staged message.
  EXPECT_EQ(alice.server->call_count("fetch_raw_message"), 3u);
  EXPECT_EQ(bob.server->call_count("import_message"), 2u);
  EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["Archive"])).size(), 2u);
  EXPECT_TRUE(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).empty());
  // The source rows are gone at once, and Bob's copies have their rows.
  EXPECT_EQ(
      count("messages WHERE id IN (" + std::to_string(cached) + "," + std::to_string(remote_only) + ")"), 0);
  EXPECT_EQ(count("messages WHERE folder_id=" + std::to_string(bob.folders["Archive"])), 2);
  EXPECT_EQ(query_int("SELECT total_count FROM folders WHERE id=" + std::to_string(alice.folders["INBOX"])),
            0);
}

TEST_F(TransferTest, MovesBetweenLocalFoldersAndAServerAccountBothWays) {
  const auto saved = add_local_folder("Saved");
  const auto m = mail(alice, "INBOX", "Round trip", false);
  // What the user set on the message travels with it.
  exec_sql("INSERT INTO categories(id,name,colour) VALUES(41,'Travel','#0a0')");
  exec_sql("INSERT INTO message_categories(message_id,category_id) VALUES(" + std::to_string(m) + ",41)");
  exec_sql("UPDATE messages SET importance=-1,followup_due=1700086400,followup_done=0 WHERE id=" +
           std::to_string(m));
  auto out = start({m}, saved, true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(finish(*out).state, JobState::Done);
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 0);
  const auto local = query_int("SELECT id FROM messages WHERE folder_id=" + std::to_string(saved));
  EXPECT_EQ(query_int("SELECT body_cached FROM messages WHERE id=" + std::to_string(local)), 1);
  auto row = quillpost_store::get_message(core().store(), local);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->subject, "Round trip");
  EXPECT_EQ(row->account_id, core().local_folders());
  EXPECT_EQ(query_int("SELECT importance FROM messages WHERE id=" + std::to_string(local)), -1);
  EXPECT_EQ(query_int("SELECT followup_due FROM messages WHERE id=" + std::to_string(local)), 1700086400);
  EXPECT_EQ(query_int("SELECT followup_done FROM messages WHERE id=" + std::to_string(local)), 0);
  EXPECT_EQ(count("message_categories WHERE category_id=41 AND message_id=" + std::to_string(local)), 1);
  EXPECT_TRUE(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).empty());

  // And back from Local Folders into Bob's Inbox: the stored body is imported, the local row removed
  // and its removal announced for the folder it was in.
  auto changes = core().store().subscribe_changes();
  auto back = start({local}, bob.folders["INBOX"], true);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(finish(*back).state, JobState::Done);
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(local)), 0);
  std::vector<std::optional<LocalId>> removed_from;
  while (auto change = changes.try_recv()) {
    if (change->scope == quillpost_store::ChangeScope::Messages &&
        change->kind == quillpost_store::ChangeKind::Removed &&
        change->ids == std::vector<LocalId>{LocalId::from_row(local)})
      removed_from.push_back(change->folder);
  }
  EXPECT_EQ(removed_from, (std::vector<std::optional<LocalId>>{LocalId::from_row(saved)}));
  const auto inbox = bob.server->messages_in(bob.server->ref(bob.folder_remote["INBOX"]));
  ASSERT_EQ(inbox.size(), 1u);
  auto raw = run(bob.server->fetch_raw_message(bob.server->ref(inbox.front())));
  ASSERT_TRUE(raw);
  EXPECT_NE((*raw)->find("Subject: Round trip"), std::string::npos);
}

// A move into Local Folders that stopped after its copy was verified reads the copy again, where the job
// put it, when it goes on: a copy lost meanwhile, or moved to another folder, keeps the source.
TEST_F(TransferTest, AVerifiedLocalCopyIsReadAgainBeforeTheSourceGoes) {
  const auto saved = add_local_folder("Saved");
  const auto elsewhere = add_local_folder("Elsewhere");
  struct Case {
    const char* what;
    std::string change;
  };
  const Case cases[] = {
      {"its body lost", "body_cached=0,blob_hash=NULL,fingerprint=NULL"},
      {"moved to another folder", "folder_id=" + std::to_string(elsewhere)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = mail(alice, "INBOX", std::string("Kept safe, ") + c.what);
    alice.server->fail_next("delete_messages", sign_in_lost());
    const auto deletes = alice.server->call_count("delete_messages");
    auto job = start({m}, saved, true);
    ASSERT_TRUE(job) << job.error().message;
    ASSERT_EQ(finish(*job).state, JobState::Paused);
    const std::string where = " WHERE job_id=" + std::to_string(job->id.value());
    ASSERT_EQ(count("job_items" + where + " AND state='verified'"), 1);
    exec_sql("UPDATE messages SET " + c.change + " WHERE folder_id=" + std::to_string(saved));
    ASSERT_TRUE(run(transfers::control_job(core(), job->id, JobState::Queued)));
    finish(*job);
    auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->items.at(0).state, "failed");
    EXPECT_EQ(journal->items.at(0).last_error,
              "The transfer could not be verified. No unverified source was removed.");
    EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 1);
    EXPECT_EQ(alice.server->call_count("delete_messages"), deletes + 1);
  }
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).size(), 2u);
}

TEST_F(TransferTest, AFailedItemKeepsItsMessageUntilCancelledAndTheJobEndsDoneSayingSomeWereNotTransferred) {
  const auto gone = mail(alice, "INBOX", "Deleted elsewhere", false);
  const auto fine = mail(alice, "INBOX", "Still there");
  alice.server->remove_message(quillpost_store::get_message(core().store(), gone)->remote);
  auto job = start({gone, fine}, bob.folders["INBOX"], true);
  ASSERT_TRUE(job) << job.error().message;
  const Job done = finish(*job);
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.progress.done, 1u);
  EXPECT_EQ(done.progress.failed, 1u);
  EXPECT_EQ(done.error, "Some messages were not transferred. Review failed or skipped items.");
  // The failed message is kept and still held for a retry; cancelling what remains lets it go.
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(gone)), 1);
  EXPECT_EQ(count("messages WHERE in_flight_job_id=" + std::to_string(job->id.value())), 1);
  EXPECT_EQ(count("job_items WHERE job_id=" + std::to_string(job->id.value()) +
                  " AND state='failed' AND reason='pending'"),
            1);
  ASSERT_TRUE(
      quillpost_store::transfers::control_transfer(core().store(), job->id.value(), JobState::Cancelled));
  ASSERT_TRUE(quillpost_store::transfers::finish_cancelled_transfer(core().store(), job->id.value()));
  EXPECT_EQ(count("messages WHERE in_flight_job_id IS NOT NULL"), 0);
}

TEST_F(TransferTest, ASignInFailurePausesTheJobAndTheNextRunResumesIt) {
  const auto m = mail(alice, "INBOX", "Signed out");
  bob.server->fail_next("import_message", sign_in_lost());
  auto job = start({m}, bob.folders["INBOX"], true);
  ASSERT_TRUE(job) << job.error().message;
  const Job paused = finish(*job);
  EXPECT_EQ(paused.state, JobState::Paused);
  ASSERT_TRUE(paused.error);
  EXPECT_EQ(*paused.error,
            "Account authentication or permission is required. Transfer progress is retained.");
  // The message stays held by the job, so nothing else touches it meanwhile.
  EXPECT_EQ(query_int("SELECT in_flight_job_id FROM messages WHERE id=" + std::to_string(m)),
            job->id.value());
  EXPECT_TRUE(jobs::restarts_at_opening(paused));

  const Job resumed = finish(*job);
  EXPECT_EQ(resumed.state, JobState::Done);
  EXPECT_FALSE(resumed.error);
  EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["INBOX"])).size(), 1u);
}

// Runs the transfer and reports its result; then waits on the clock until the test lets it go, so that a
// test can wait for "the run waits" and "the run ended" alike by counting the clock's sleepers.
boost::asio::awaitable<void> run_then_rest(Core core, LocalId job, quillpost_platform::ManualClock* clock,
                                           std::promise<std::expected<void, CoreError>>* ended) {
  auto ran = co_await transfers::run_message_transfer(core, job);
  ended->set_value(std::move(ran));
  auto rested = co_await clock->sleep_for(std::chrono::hours(24 * 365));
  (void)rested;
}

class PausedTransferTest : public TransferTest {
 protected:
  PausedTransferTest() { core_clock = clock; }
  std::shared_ptr<quillpost_platform::ManualClock> clock =
      std::make_shared<quillpost_platform::ManualClock>();

  // Bob reports idle: the waiting run goes on and ends with the job done and its copy at Bob's.
  void expect_done_once_bob_is_idle(std::future<std::expected<void, CoreError>>& result, const Job& job) {
    scheduler->publish_state(LocalId::from_row(bob.id), "idle");
    auto ran = result.get();
    EXPECT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(stored_state(job), JobState::Done);
    EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["INBOX"])).size(), 1u);
    clock->advance(std::chrono::hours(24 * 366));
  }
};

TEST_F(PausedTransferTest, ARunPausedByTheEngineWaitsAndGoesOnOnceOneOfItsAccountsReportsIdle) {
  scheduler->offer_account_states();
  const auto m = mail(alice, "INBOX", "Back again");
  bob.server->fail_next("import_message", sign_in_lost());
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  std::promise<std::expected<void, CoreError>> ended;
  auto result = ended.get_future();
  // The Core's own background work may be asleep on the clock already.
  const std::size_t asleep = clock->sleeper_count();
  runtime.spawn(run_then_rest(core().clone(), job->id, clock.get(), &ended));

  // The engine paused the job; its run now waits for the accounts instead of ending.
  clock->wait_for_sleepers(asleep + 1);
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the run ended with the job paused, and nothing would resume it";
  EXPECT_EQ(stored_state(*job), JobState::Paused);

  expect_done_once_bob_is_idle(result, *job);
}

TEST_F(PausedTransferTest, ARunWaitingForAnAccountGoesOnWhenItsStateArrivesWithoutWaitingOutTheSecond) {
  scheduler->offer_account_states();
  const auto m = mail(alice, "INBOX", "Waiting for Bob");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  scheduler->set_session(LocalId::from_row(bob.id), nullptr);
  std::promise<std::expected<void, CoreError>> ended;
  auto result = ended.get_future();
  const std::size_t asleep = clock->sleeper_count();
  runtime.spawn(run_then_rest(core().clone(), job->id, clock.get(), &ended));

  // The run waits a second of the Core's clock for Bob, or for the next state to arrive.
  const bool waits = quillpost_test_support::wait_until([&] { return clock->sleeper_count() > asleep; },
                                                        std::chrono::seconds(5));
  EXPECT_TRUE(waits) << "the run does not wait on the Core's clock";
  scheduler->set_session(LocalId::from_row(bob.id), bob.server);
  EXPECT_EQ(stored_state(*job), JobState::Queued);
  EXPECT_EQ(bob.server->call_count("import_message"), 0u);
  // Bob's state arrives before the second has passed: the run looks again at once.
  expect_done_once_bob_is_idle(result, *job);
}

TEST_F(TransferTest, AMoveInterruptedAtEachCheckpointEndsWithOneCopyAndNoSource) {
  // Each provider call of a move between accounts fails once with a failure that pauses the job, stopping
  // the item at the checkpoint the journal had reached; the next run goes on from there and nothing is
  // made twice or lost.
  struct Stop {
    const char* operation;
    bool on_destination;
    const char* checkpoint;
  };
  const std::vector<Stop> stops = {
      {"fetch_raw_message", false, "pending"},  // the source bytes
      {"import_message", true, "staged"},
      {"fetch_raw_message", true, "imported"},  // reading the copy back
      {"delete_messages", false, "verified"},   // deleting the source
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(std::string(stop.operation) + " at " + stop.checkpoint);
    const std::string subject = std::string("Interrupted at ") + stop.checkpoint;
    const auto m = mail(alice, "INBOX", subject, false);
    const std::string source_remote = remote_of(m);
    auto& server = stop.on_destination ? bob.server : alice.server;
    server->fail_next(stop.operation, sign_in_lost());
    auto job = start({m}, bob.folders["Archive"], true);
    ASSERT_TRUE(job) << job.error().message;
    ASSERT_EQ(finish(*job).state, JobState::Paused);
    auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->items.at(0).state, stop.checkpoint);
    // Until the copy is verified the source is still on its server.
    EXPECT_TRUE(alice.server->message(alice.server->ref(source_remote)).has_value());

    ASSERT_EQ(finish(*job).state, JobState::Done);
    std::size_t copies = 0;
    for (const auto& id : bob.server->messages_in(bob.server->ref(bob.folder_remote["Archive"]))) {
      auto raw = run(bob.server->fetch_raw_message(bob.server->ref(id)));
      if (raw && (*raw)->find("Subject: " + subject) != std::string::npos) ++copies;
    }
    EXPECT_EQ(copies, 1u);
    EXPECT_FALSE(alice.server->message(alice.server->ref(source_remote)).has_value());
    EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 0);
    // The staged bytes are given back once the item is done.
    EXPECT_EQ(count("job_items WHERE fingerprint IS NOT NULL"), 0);
  }
}

TEST_F(TransferTest, ACopyThatDiffersAtTheDestinationKeepsTheSource) {
  const auto m = mail(alice, "INBOX", "Original");
  MailSpec different;
  different.subject = "Something else";
  const auto other =
      bob.server->add_message(bob.server->ref(bob.folder_remote["Archive"]), build_mail(different));
  // Stop after the import, then point the item's receipt at another message of the destination.
  bob.server->fail_next("fetch_raw_message", sign_in_lost());
  auto job = start({m}, bob.folders["Archive"], true);
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_EQ(finish(*job).state, JobState::Paused);
  exec_sql("UPDATE job_items SET target_remote_id='" + other.remote_id +
           "' WHERE job_id=" + std::to_string(job->id.value()));

  const Job ended = finish(*job);
  EXPECT_EQ(ended.progress.failed, 1u);
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->items.at(0).state, "failed");
  EXPECT_EQ(journal->items.at(0).reason, "imported");
  EXPECT_EQ(journal->items.at(0).last_error,
            "The destination copy differs from the original message. The original was retained.");
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 1);
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).size(), 1u);
  EXPECT_EQ(alice.server->call_count("delete_messages"), 0u);
}

using quillpost_transfer::kConflictText;
using quillpost_transfer::kDiffersText;
using quillpost_transfer::kIncompleteText;
using quillpost_transfer::kNotFoundText;
using quillpost_transfer::kUnverifiedText;

/// What an importing service puts in front of a message it stores.
constexpr std::string_view kImportTrace =
    "Received: from 123456789 named unknown by gmailapi.google.com with HTTPREST; Mon, 1 Jan 2024 10:00:00 "
    "-0800\r\n";

TEST_F(TransferTest, AMoveWithinAnAccountWhoseMessagesKeepTheirIdIsMadeByItsServerAndVerified) {
  for (const AccountKind kind : {AccountKind::Gmail, AccountKind::MicrosoftGraph}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ServerAccount carol =
        server_account("carol" + std::to_string(static_cast<int>(kind)) + "@example.org", kind);
    carol.server->set_moves_keep_identity(true);
    const auto m = mail(carol, "INBOX", "Kept identity");
    const std::string remote = remote_of(m);
    auto job = start({m}, carol.folders["Archive"], true);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(finish(*job).state, JobState::Done);
    // Moved on the server (placed, then once more out of the source folder), never imported or deleted.
    EXPECT_EQ(carol.server->call_count("move_messages"), 2u);
    EXPECT_EQ(carol.server->call_count("import_message"), 0u);
    EXPECT_EQ(carol.server->call_count("delete_messages"), 0u);
    EXPECT_EQ(carol.server->messages_in(carol.server->ref(carol.folder_remote["Archive"])),
              std::vector<std::string>{remote});
    EXPECT_TRUE(carol.server->messages_in(carol.server->ref(carol.folder_remote["INBOX"])).empty());
    // The row followed its message: the same row and server id, now in Archive, released and unstaged.
    EXPECT_EQ(query_int("SELECT folder_id FROM messages WHERE id=" + std::to_string(m)),
              carol.folders["Archive"]);
    EXPECT_EQ(remote_of(m), remote);
    EXPECT_EQ(count("messages WHERE in_flight_job_id IS NOT NULL"), 0);
    EXPECT_EQ(
        count("job_items WHERE job_id=" + std::to_string(job->id.value()) + " AND fingerprint IS NOT NULL"),
        0);
  }
}

TEST_F(TransferTest, AnIdentityKeepingMoveThatGoesWrongFailsTheItemAtStaged) {
  struct Case {
    AccountKind kind;
    bool changed_on_server;  // else: the server answers the move with another message
    std::string_view text;
    std::size_t moves;
    // The server's folders are labels (it does not track memberships): the move names the folder it
    // leaves, once the server was found to hold the staged bytes still.
    bool labels;
  };
  const std::vector<Case> cases = {
      {AccountKind::Gmail, true, kConflictText, 0, true},
      {AccountKind::Gmail, false, kUnverifiedText, 1, true},
      {AccountKind::MicrosoftGraph, false, kUnverifiedText, 1, false},
      {AccountKind::MicrosoftGraph, true, kConflictText, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ServerAccount carol = server_account("dana" + std::to_string(n++) + "@example.org", c.kind);
    carol.server->set_moves_keep_identity(true);
    carol.server->set_tracks_folder_memberships(!c.labels);
    MailSpec original;
    original.subject = "As cached";
    MailSpec changed;
    changed.subject = "As changed";
    const auto inbox = carol.server->ref(carol.folder_remote["INBOX"]);
    auto ref = carol.server->add_message(inbox, build_mail(c.changed_on_server ? changed : original));
    const auto m = add_message(carol.id, carol.folders["INBOX"], ref.remote_id, build_mail(original));
    if (!c.changed_on_server) carol.server->answer_next_move_with({carol.server->ref("elsewhere")});
    auto job = start({m}, carol.folders["Archive"], true);
    ASSERT_TRUE(job) << job.error().message;
    const Job ended = finish(*job);
    EXPECT_EQ(ended.state, JobState::Done);
    auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->items.at(0).reason, "staged");
    EXPECT_EQ(journal->items.at(0).last_error, c.text);
    EXPECT_EQ(carol.server->call_count("move_messages"), c.moves);
    EXPECT_EQ(carol.server->call_count("delete_messages"), 0u);
    EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 1);
    if (c.changed_on_server) {
      EXPECT_EQ(carol.server->messages_in(inbox), std::vector<std::string>{ref.remote_id});
    }
  }
}

TEST_F(TransferTest, OnlyAnImportServiceThatAddsATraceLineMayAddOneToTheCopy) {
  struct Case {
    AccountKind kind;
    int lines;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {AccountKind::Gmail, 1, true},
      {AccountKind::Gmail, 2, false},
      {AccountKind::Imap, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ServerAccount dest = server_account("erin" + std::to_string(n++) + "@example.org", c.kind);
    dest.server->set_import_transform([lines = c.lines](std::string raw) {
      for (int i = 0; i < lines; ++i) raw.insert(0, kImportTrace);
      return raw;
    });
    const auto m = mail(alice, "INBOX", "Traced " + std::to_string(n));
    const std::string remote = remote_of(m);
    auto job = start({m}, dest.folders["Archive"], true);
    ASSERT_TRUE(job) << job.error().message;
    const Job ended = finish(*job);
    const auto alice_inbox = alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"]));
    const bool source_kept = std::find(alice_inbox.begin(), alice_inbox.end(), remote) != alice_inbox.end();
    if (c.accepted) {
      EXPECT_EQ(ended.state, JobState::Done);
      EXPECT_FALSE(source_kept);
    } else {
      EXPECT_EQ(ended.state, JobState::Done);
      auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
      ASSERT_TRUE(journal);
      EXPECT_EQ(journal->items.at(0).reason, "imported");
      EXPECT_EQ(journal->items.at(0).last_error, kDiffersText);
      EXPECT_TRUE(source_kept);
      EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 1);
    }
  }
}

TEST_F(TransferTest, OnlyAServerWithItsOwnSizeFiguresMayReportAnotherSizeForTheCopy) {
  struct Case {
    AccountKind kind;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {AccountKind::ExchangeEws, true},
      {AccountKind::MicrosoftGraph, true},
      {AccountKind::Imap, false},
      {AccountKind::Gmail, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ServerAccount dest = server_account("frank" + std::to_string(n++) + "@example.org", c.kind);
    dest.server->report_sizes_off_by(7);
    const auto m = mail(alice, "INBOX", "Sized " + std::to_string(n));
    auto job = start({m}, dest.folders["Archive"], false);
    ASSERT_TRUE(job) << job.error().message;
    const Job ended = finish(*job);
    EXPECT_EQ(ended.state, JobState::Done);
    if (!c.accepted) {
      auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
      ASSERT_TRUE(journal);
      EXPECT_EQ(journal->items.at(0).reason, "imported");
      EXPECT_EQ(journal->items.at(0).last_error, kIncompleteText);
    }
  }
}

TEST_F(TransferTest, AMoveWhoseSourceNoLongerHoldsTheStagedMessageKeepsIt) {
  // The body cached here is not what Alice's server holds now: staging takes the cached body, the copy at
  // Bob's verifies against it, and the source check before the deletion finds the server's message changed
  // (or grown past what the engine reads at all).
  MailSpec cached;
  cached.subject = "As cached";
  MailSpec changed;
  changed.subject = "As changed on the server";
  struct Case {
    const char* what;
    std::string on_server;
    std::string_view text;
  };
  const Case cases[] = {
      {"changed", build_mail(changed), kConflictText},
      {"grown past 100 MiB", build_mail(changed) + std::string(104857600, 'x'),
       quillpost_transfer::kTooLargeText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto inbox = alice.server->ref(alice.folder_remote["INBOX"]);
    const auto ref = alice.server->add_message(inbox, c.on_server);
    const auto m = add_message(alice.id, alice.folders["INBOX"], ref.remote_id, build_mail(cached));
    auto job = start({m}, bob.folders["Archive"], true);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(finish(*job).state, JobState::Done);
    auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->items.at(0).reason, "verified");
    EXPECT_EQ(journal->items.at(0).last_error, c.text);
    EXPECT_EQ(alice.server->messages_in(inbox).back(), ref.remote_id);
    EXPECT_EQ(alice.server->call_count("delete_messages"), 0u);
    EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 1);
  }
}

TEST_F(TransferTest, ACachedBodyThatNoLongerReadsFailsTheItemWithoutAskingTheServer) {
  MailSpec spec;
  spec.subject = "Lost body";
  const std::string raw = build_mail(spec);
  const auto ref = alice.server->add_message(alice.server->ref(alice.folder_remote["INBOX"]), raw);
  const auto m = add_message(alice.id, alice.folders["INBOX"], ref.remote_id, raw);
  auto job = start({m}, bob.folders["Archive"], true);
  ASSERT_TRUE(job) << job.error().message;
  // The body the job recorded as cached goes missing before the run.
  std::filesystem::remove(quillpost_store::blobs::blob_path(
      core().store().data_dir(), quillpost_contracts::identity::fingerprint_of(raw)));
  EXPECT_EQ(finish(*job).state, JobState::Done);
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->items.at(0).reason, "pending");
  EXPECT_EQ(alice.server->call_count("fetch_raw_message"), 0u);
  EXPECT_EQ(bob.server->call_count("import_message"), 0u);
}

TEST_F(TransferTest, AReceiptTheDestinationDoesNotReportInTheFolderFailsTheItem) {
  MailSpec spec;
  spec.subject = "Elsewhere";
  const auto in_inbox =
      bob.server->add_message(bob.server->ref(bob.folder_remote["INBOX"]), build_mail(spec));
  for (const std::string& receipt : {in_inbox.remote_id, std::string("m-unknown")}) {
    SCOPED_TRACE(receipt);
    const auto m = mail(alice, "INBOX", "Receipt " + receipt);
    // Stop after the import, then point the item's receipt away from the copy in Archive.
    bob.server->fail_next("fetch_headers", sign_in_lost());
    auto job = start({m}, bob.folders["Archive"], true);
    ASSERT_TRUE(job) << job.error().message;
    ASSERT_EQ(finish(*job).state, JobState::Paused);
    exec_sql("UPDATE job_items SET target_remote_id='" + receipt +
             "' WHERE job_id=" + std::to_string(job->id.value()));
    EXPECT_EQ(finish(*job).state, JobState::Done);
    auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->items.at(0).reason, "imported");
    EXPECT_EQ(journal->items.at(0).last_error, kNotFoundText);
    EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 1);
  }
  EXPECT_EQ(alice.server->call_count("delete_messages"), 0u);
}

TEST_F(TransferTest, ABodyFetchedForATransferIsKeptAsTheSourcesCachedBody) {
  const auto m = mail(alice, "INBOX", "On the server only", false);
  auto first = start({m}, bob.folders["Archive"], false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(finish(*first).state, JobState::Done);
  EXPECT_EQ(alice.server->call_count("fetch_raw_message"), 1u);
  EXPECT_EQ(query_int("SELECT body_cached FROM messages WHERE id=" + std::to_string(m)), 1);
  // The destination's import was given the very buffer the source answered, not a copy of its bytes.
  ASSERT_EQ(alice.server->served_raw().size(), 1u);
  ASSERT_EQ(bob.server->imported_raw().size(), 1u);
  EXPECT_EQ(bob.server->imported_raw().front(), alice.server->served_raw().front());
  // The next transfer of the message stages it from the cache: the server is not asked again.
  auto second = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(finish(*second).state, JobState::Done);
  EXPECT_EQ(alice.server->call_count("fetch_raw_message"), 1u);
}

TEST_F(TransferTest, ABodyFetchedForATransferThatNoLongerMatchesItsRowFailsTheItemBeforePlacing) {
  const auto m = mail(alice, "INBOX", "Changed while staged", false);
  auto job = start({m}, bob.folders["Archive"], true);
  ASSERT_TRUE(job) << job.error().message;
  // The row now records another size than the body the server answers: its body cannot be kept.
  exec_sql("UPDATE messages SET size=size+1 WHERE id=" + std::to_string(m));
  EXPECT_EQ(finish(*job).state, JobState::Done);
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->items.at(0).state, "failed");
  EXPECT_EQ(journal->items.at(0).reason, "staged");
  EXPECT_EQ(journal->items.at(0).last_error, kConflictText);
  EXPECT_EQ(bob.server->call_count("import_message") + bob.server->call_count("import_messages"), 0u);
  EXPECT_EQ(query_int("SELECT body_cached FROM messages WHERE id=" + std::to_string(m)), 0);
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).size(), 1u);
}

TEST_F(TransferTest, RemovingAnAccountWithAnUnfinishedMoveCancelsAndSettlesItFirst) {
  const auto moved = mail(alice, "INBOX", "Source already deleted");
  const auto waiting = mail(alice, "INBOX", "Imported with it");
  const std::string moved_remote = remote_of(moved);
  // The first item gets as far as the deletion of its source, which the server confirms but the
  // program did not record before it stopped; the second was imported together with the first and
  // waits to be verified.
  alice.server->fail_next("delete_messages", sign_in_lost());
  auto job = start({moved, waiting}, bob.folders["Archive"], true);
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_EQ(finish(*job).state, JobState::Paused);
  alice.server->remove_message(alice.server->ref(moved_remote));
  exec_sql("UPDATE job_items SET state='source_deleted' WHERE job_id=" + std::to_string(job->id.value()) +
           " AND seq=0");
  const std::string account = std::to_string(alice.id);

  // The ordinary removal refuses; the removal with cancellation settles the job first.
  auto refused = run(remove_account(core(), LocalId::from_row(alice.id)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Conflict");
  auto removed =
      run(account_removal::cancel_transfers_and_remove_account(core(), LocalId::from_row(alice.id)));
  ASSERT_TRUE(removed) << removed.error().message;

  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->job.state, JobState::Cancelled);
  EXPECT_EQ(journal->items.at(0).state, "done");
  EXPECT_EQ(journal->items.at(1).state, "skipped");
  EXPECT_EQ(journal->items.at(1).last_error, "Transfer cancelled");
  EXPECT_EQ(count("job_items WHERE fingerprint IS NOT NULL"), 0);
  // The confirmed move is complete: its copy at Bob's, its source row gone. The other stays on Alice's
  // server (its unverified copy at Bob's is no reason to remove it). The removal's own clean-up may
  // already have purged Alice's rows, so her account is either marked for removal or gone.
  EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["Archive"])).size(), 2u);
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(moved)), 0);
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).size(), 1u);
  const bool marked = count("settings WHERE key='internal.account_removal." + account + "'") == 1;
  const bool purged = count("messages WHERE id=" + std::to_string(waiting)) == 0 &&
                      count("accounts WHERE id=" + account) == 0;
  EXPECT_TRUE(marked || purged);
}

TEST_F(TransferTest, RemovalWithCancellationRefusals) {
  auto local = run(account_removal::cancel_transfers_and_remove_account(core(), core().local_folders()));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "Local Folders cannot be removed");

  // A job of a kind that cannot be settled here stops the removal, even when already cancelled.
  const std::string scope = R"('{"account_id":")" + std::to_string(alice.id) +
                            R"(","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false}')";
  exec_sql(
      "INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) VALUES('\"CopyFolder\"'," +
      scope + "," + scope + ",'cancelled',0,0)");
  auto refused =
      run(account_removal::cancel_transfers_and_remove_account(core(), LocalId::from_row(alice.id)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Unsupported");
  EXPECT_EQ(refused.error().message,
            "Not supported: This account has an unsupported unfinished job. Cancel it before removing the "
            "account.");
  EXPECT_EQ(count("settings WHERE key='internal.account_removal." + std::to_string(alice.id) + "'"), 0);
}

TEST_F(TransferTest, AJobWaitsWhileAnAccountIsOffline) {
  const auto m = mail(alice, "INBOX", "Offline");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  scheduler->set_session(LocalId::from_row(bob.id), nullptr);
  // A Core that is shutting down ends the waiting run; the job stays queued for the next opening.
  core().set_lifecycle_running(false);
  auto ran = run(transfers::run_message_transfer(core(), job->id));
  ASSERT_TRUE(ran) << ran.error().message;
  auto stored = quillpost_store::transfers::get_job(core().store(), job->id.value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, JobState::Queued);
  EXPECT_EQ(bob.server->call_count("import_message"), 0u);
}

TEST_F(TransferTest, AJobWithNothingLeftForItsAccountsIsClosedWhileAnAccountIsOffline) {
  const auto m = mail(alice, "INBOX", "Finished before the stop");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_EQ(finish(*job).state, JobState::Done);
  // The program stopped after the last item and before the job was closed; now the destination is away.
  exec_sql("UPDATE jobs SET state='running',error=NULL WHERE id=" + std::to_string(job->id.value()));
  scheduler->set_session(LocalId::from_row(bob.id), nullptr);
  core().set_lifecycle_running(false);
  const auto imports = bob.server->call_count("import_message");
  EXPECT_EQ(finish(*job).state, JobState::Done);
  EXPECT_EQ(bob.server->call_count("import_message"), imports);
}

TEST_F(TransferTest, StartingATransferAsksForASyncOfBothAccountsInAscendingOrder) {
  ASSERT_LT(alice.id, bob.id);
  const auto m = mail(bob, "INBOX", "From Bob");
  scheduler->clear();
  auto job = start({m}, alice.folders["Archive"], false);
  ASSERT_TRUE(job) << job.error().message;
  std::vector<std::int64_t> asked;
  for (const auto& request : scheduler->requests()) {
    asked.push_back(request.account);
    EXPECT_FALSE(request.reconnect);
  }
  EXPECT_EQ(asked, (std::vector<std::int64_t>{alice.id, bob.id}));
}

TEST_F(TransferTest, StartRefusals) {
  const auto a1 = mail(alice, "INBOX", "one");
  const auto b1 = mail(bob, "INBOX", "two");
  const auto pop = add_account("pop@example.org", AccountKind::Pop3);
  const auto pop_inbox = add_folders(pop, {{"INBOX", FolderRole::Inbox}})["INBOX"];
  exec_sql("UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(bob.folders["Trash"]));
  std::vector<std::int64_t> many(257, a1);
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::int64_t target;
    bool move;
    CoreError error;
  };
  const std::vector<Case> cases = {
      {"no ids", {}, bob.folders["INBOX"], true, protocol_error("Select between 1 and 256 messages")},
      {"257 ids", many, bob.folders["INBOX"], false, protocol_error("Select between 1 and 256 messages")},
      {"virtual destination",
       {a1},
       bob.folders["Trash"],
       true,
       core_error("Auth", "Permission denied", false)},
      {"unknown destination", {a1}, 987654, true, core_error("NotFound", "Item not found", false)},
      {"POP3 destination",
       {a1},
       pop_inbox,
       false,
       core_error("Unsupported", "Not supported: This account does not support mail transfer", false)},
      {"two source accounts",
       {a1, b1},
       bob.folders["Archive"],
       false,
       protocol_error("Transfer messages from one source account at a time")},
      {"already there",
       {a1},
       alice.folders["INBOX"],
       true,
       protocol_error("Message is already in the destination folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = start(c.ids, c.target, c.move);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error(), c.error);
  }
  EXPECT_EQ(count("jobs"), 0);
  EXPECT_EQ(count("messages WHERE in_flight_job_id IS NOT NULL"), 0);
  EXPECT_TRUE(spawned.empty());
}

TEST_F(TransferTest, AMoveOutOfAFolderWithoutTheRemoveRightIsRefusedButACopyIsNot) {
  const auto m = mail(alice, "INBOX", "read only");
  exec_sql("UPDATE folders SET can_remove_items=0 WHERE id=" + std::to_string(alice.folders["INBOX"]));
  auto moved = start({m}, bob.folders["INBOX"], true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), core_error("Auth", "Permission denied", false));
  auto copied = start({m}, bob.folders["INBOX"], false);
  EXPECT_TRUE(copied) << copied.error().message;
}

TEST_F(TransferTest, TheOpeningResumesAnUnfinishedTransfer) {
  const auto m = mail(alice, "INBOX", "Interrupted");
  auto job = start({m}, bob.folders["Archive"], true);
  ASSERT_TRUE(job) << job.error().message;
  // The program stopped before the run: the next opening starts it with the transfer spawner.
  CoreOptions options;
  options.spawn_job = transfers::make_job_spawner(runtime);
  auto reopened = open_core(std::move(options));
  ASSERT_TRUE(reopened) << reopened.error().message;
  core_.emplace(std::move(*reopened));
  JobState state = JobState::Queued;
  quillpost_test_support::wait_until(
      [&] {
        auto stored = quillpost_store::transfers::get_job(core().store(), job->id.value());
        EXPECT_TRUE(stored);
        state = stored ? stored->state : JobState::Failed;
        return state != JobState::Queued && state != JobState::Running;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  EXPECT_EQ(state, JobState::Done);
  EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["Archive"])).size(), 1u);
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 0);
}

TEST_F(TransferTest, RetryBringsBackTheFailedItemAndTheDetailNamesIt) {
  const auto m = mail(alice, "INBOX", "Fails once");
  bob.server->fail_next("import_message", ProviderError::protocol("refused"));
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  const Job failed = finish(*job);
  ASSERT_EQ(failed.state, JobState::Done);

  auto detail = run(transfers::job_detail(core(), job->id));
  ASSERT_TRUE(detail) << detail.error().message;
  ASSERT_EQ(detail->items_failed.size(), 1u);
  EXPECT_TRUE(detail->items_skipped.empty());
  EXPECT_EQ(detail->items_failed[0].local_id.value(), m);
  EXPECT_EQ(detail->items_failed[0].seq, 0u);
  // The item as the journal keeps it: the staged copy's digest too.
  const auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->items.at(0).fingerprint);
  EXPECT_EQ(detail->items_failed[0].fingerprint, journal->items.at(0).fingerprint);
  ASSERT_TRUE(detail->items_failed[0].last_error);
  EXPECT_EQ(detail->items_failed[0].state,
            quillpost_contracts::model::JobItemState::failed(*detail->items_failed[0].last_error));
  // An item that failed without a recorded error still explains itself.
  exec_sql("UPDATE job_items SET last_error=NULL WHERE job_id=" + std::to_string(job->id.value()));
  auto bare = run(transfers::job_detail(core(), job->id));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->items_failed.at(0).state,
            quillpost_contracts::model::JobItemState::failed("Transfer did not complete"));

  spawned.clear();
  ASSERT_TRUE(run(transfers::retry_failed(core(), job->id)));
  EXPECT_EQ(spawned, std::vector<std::int64_t>{job->id.value()});
  const Job queued = *quillpost_store::transfers::get_job(core().store(), job->id.value());
  EXPECT_EQ(queued.state, JobState::Queued);
  EXPECT_EQ(queued.progress.failed, 0u);
  EXPECT_FALSE(queued.error);
  EXPECT_EQ(query_int("SELECT in_flight_job_id FROM messages WHERE id=" + std::to_string(m)),
            job->id.value());
  EXPECT_EQ(finish(*job).state, JobState::Done);

  // A finished transfer has nothing left to retry and cannot be paused, but can still be cancelled.
  auto again = run(transfers::retry_failed(core(), job->id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), core_error("Protocol", "Transfer has no failed items", false));
  auto paused = run(transfers::control_job(core(), job->id, JobState::Paused));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), core_error("Conflict", "Transfer already finished", false));
  ASSERT_TRUE(run(transfers::control_job(core(), job->id, JobState::Cancelled)));
  EXPECT_EQ(quillpost_store::transfers::get_job(core().store(), job->id.value())->state, JobState::Cancelled);
  auto cancelled = run(transfers::control_job(core(), job->id, JobState::Cancelled));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), core_error("Conflict", "Transfer already finished", false));
}

TEST_F(TransferTest, PauseEndsTheRunAndResumeQueuesTheJobWithFreshAttempts) {
  const auto m = mail(alice, "INBOX", "Paused by the user");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_TRUE(run(transfers::control_job(core(), job->id, JobState::Paused)));
  const Job paused = finish(*job);
  EXPECT_EQ(paused.state, JobState::Paused);
  EXPECT_EQ(bob.server->call_count("import_message"), 0u);
  exec_sql("UPDATE job_items SET attempts=3 WHERE job_id=" + std::to_string(job->id.value()));
  ASSERT_TRUE(run(transfers::control_job(core(), job->id, JobState::Queued)));
  EXPECT_EQ(query_int("SELECT attempts FROM job_items WHERE job_id=" + std::to_string(job->id.value())), 0);
  EXPECT_EQ(finish(*job).state, JobState::Done);
}

// The user pauses while the copy is being placed: the copy is recorded, but not read back until the job
// is resumed.
TEST_F(TransferTest, APauseWhileTheCopyIsPlacedStopsBeforeItIsReadBack) {
  const auto m = mail(alice, "INBOX", "Paused while placed");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  const quillpost_store::Store store = core().store();
  const std::int64_t id = job->id.value();
  bob.server->set_import_transform([store, id](std::string raw) {
    EXPECT_TRUE(quillpost_store::transfers::control_transfer(store, id, JobState::Paused));
    return raw;
  });
  const Job paused = finish(*job);
  EXPECT_EQ(paused.state, JobState::Paused);
  const std::string where = " WHERE job_id=" + std::to_string(id);
  EXPECT_EQ(count("job_items" + where + " AND state='imported'"), 1);
  EXPECT_EQ(bob.server->call_count("fetch_headers"), 0u);
  bob.server->set_import_transform(nullptr);
  ASSERT_TRUE(run(transfers::control_job(core(), job->id, JobState::Queued)));
  EXPECT_EQ(finish(*job).state, JobState::Done);
  EXPECT_EQ(bob.server->call_count("import_message"), 1u);
}

TEST_F(TransferTest, TheRunnerStartsOneRunPerJobAndRunsAJobQueuedAgainMeanwhile) {
  const auto m = mail(alice, "INBOX", "Runner");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  // A second start while the id is entered does nothing.
  {
    std::lock_guard lock(core().running_jobs().mutex);
    core().running_jobs().ids.insert(job->id.value());
  }
  auto starter = jobs::make_job_runner(runtime);
  starter(core(), job->id);
  // Nothing to wait for: a runner that had been started would show only by moving the message. The
  // pause gives such a runner the time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(quillpost_store::transfers::get_job(core().store(), job->id.value())->state, JobState::Queued);
  // The runner that holds the id runs the job, and again while it is found queued.
  run(jobs::run_job(core(), job->id));
  EXPECT_EQ(quillpost_store::transfers::get_job(core().store(), job->id.value())->state, JobState::Done);
  EXPECT_TRUE(core().running_jobs().ids.empty());
  EXPECT_EQ(bob.server->messages_in(bob.server->ref(bob.folder_remote["INBOX"])).size(), 1u);
}

/// A job recorded in the store alone, past the core's own checks, so that the runner's are the ones met.
Job recorded(const quillpost_store::Store& store, std::int64_t message, std::int64_t target, bool move) {
  auto job = quillpost_store::transfers::create_message_transfer(store, {message}, target, move);
  EXPECT_TRUE(job) << (job ? "" : job.error().debug_string());
  return job ? *job : Job{};
}

TEST_F(TransferTest, TheRunnerRefusesJobsItCannotCarryBeforeTouchingAMessage) {
  quillpost_contracts::provider::CapabilitySet no_import;
  no_import.mail = true;
  quillpost_contracts::provider::CapabilitySet no_mail;
  no_mail.mail_import = true;
  struct Case {
    const char* name;
    AccountKind source_kind;
    bool move;
    std::optional<quillpost_contracts::provider::CapabilitySet> source_caps;
    std::optional<quillpost_contracts::provider::CapabilitySet> target_caps;
    bool target_interface;
    std::string refusal;  // empty: the job runs
  };
  const std::vector<Case> cases = {
      {"move out of POP3", AccountKind::Pop3, true, std::nullopt, std::nullopt, true,
       "Not supported: Read-only sources require Copy"},
      {"copy out of POP3", AccountKind::Pop3, false, std::nullopt, std::nullopt, true, ""},
      {"destination without import", AccountKind::Imap, false, std::nullopt, no_import, true,
       "Not supported: Mail import/export"},
      {"source without mail", AccountKind::Imap, true, no_mail, std::nullopt, true,
       "Not supported: Mail import/export"},
      {"destination without a mail interface", AccountKind::Imap, false, std::nullopt, std::nullopt, false,
       "Not supported: Mail transfer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerAccount from = server_account("from" + std::to_string(n) + "@example.org", c.source_kind);
    ServerAccount to = server_account("to" + std::to_string(n++) + "@example.org");
    if (c.source_caps) from.server->set_capabilities(*c.source_caps);
    if (c.target_caps) to.server->set_capabilities(*c.target_caps);
    if (!c.target_interface) {
      FakeProvider::Options options;
      options.account_id = LocalId::from_row(to.id);
      options.mail = false;
      auto bare = FakeProvider::create(options);
      quillpost_contracts::provider::CapabilitySet all;
      all.mail = all.mail_import = true;
      bare->set_capabilities(all);
      scheduler->set_session(LocalId::from_row(to.id), bare);
    }
    const auto m = mail(from, "INBOX", std::string("Refused: ") + c.name);
    const Job job = recorded(core().store(), m, to.folders["INBOX"], c.move);
    auto ran = run(transfers::run_message_transfer(core(), job.id));
    if (c.refusal.empty()) {
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ(quillpost_store::transfers::get_job(core().store(), job.id.value())->state, JobState::Done);
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), core_error("Unsupported", c.refusal, false));
    EXPECT_EQ(from.server->call_count("fetch_raw_message"), 0u);
    // A move out of a read-only source is refused by its kind alone, before any capabilities are asked.
    if (c.source_kind == AccountKind::Pop3) {
      EXPECT_EQ(from.server->call_count("capabilities") + to.server->call_count("capabilities"), 0u);
    }
    EXPECT_EQ(query_int("SELECT attempts FROM job_items WHERE job_id=" + std::to_string(job.id.value())), 0);
    EXPECT_EQ(quillpost_store::transfers::get_job(core().store(), job.id.value())->state, JobState::Queued);
  }
}

TEST_F(TransferTest, AMessageLargerThanTheDestinationTakesIsSkippedBeforeStaging) {
  const auto small = mail(alice, "INBOX", "Small");
  MailSpec spec;
  spec.subject = "Large";
  spec.text = std::string(4000, 'x');
  const std::string raw = build_mail(spec);
  auto ref = alice.server->add_message(alice.server->ref(alice.folder_remote["INBOX"]), raw);
  const auto large = add_message(alice.id, alice.folders["INBOX"], ref.remote_id, raw, 1'700'000'000, true);
  const auto small_size =
      static_cast<std::uint64_t>(query_int("SELECT size FROM messages WHERE id=" + std::to_string(small)));
  quillpost_contracts::provider::CapabilitySet limited;
  limited.mail = limited.mail_import = true;
  limited.max_message_size = small_size;  // exactly the limit still goes
  bob.server->set_capabilities(limited);
  auto job = start({small, large}, bob.folders["INBOX"], true);
  ASSERT_TRUE(job) << job.error().message;
  finish(*job);
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->items.at(0).state, "done");
  EXPECT_EQ(journal->items.at(1).state, "skipped");
  EXPECT_EQ(journal->items.at(1).reason, "pending");
  EXPECT_EQ(journal->items.at(1).last_error,
            "Message exceeds the destination size limit. Source mail was retained.");
  EXPECT_EQ(bob.server->call_count("import_message"), 1u);
  // The skipped message is back with its owner, untouched.
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(large) + " AND in_flight_job_id IS NULL"), 1);
  EXPECT_EQ(alice.server->message(ref).has_value(), true);
}

quillpost_contracts::provider::ProviderError throttled_for(std::uint64_t seconds) {
  quillpost_contracts::provider::Throttle throttle;
  throttle.retry_after = quillpost_contracts::Duration{seconds, 0};
  return ProviderError::throttled(throttle);
}

TEST_F(TransferTest, UnreachableAccountsAreTriedAgainAfterAWaitThenPauseTheJob) {
  // A throttled server is asked again after the delay it gave, within the same run.
  const auto m = mail(alice, "INBOX", "Throttled once");
  bob.server->fail_next("import_message", throttled_for(1));
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(finish(*job).state, JobState::Done);
  EXPECT_EQ(bob.server->call_count("import_message"), 2u);
  EXPECT_EQ(query_int("SELECT attempts FROM job_items WHERE job_id=" + std::to_string(job->id.value())), 2);

  // The fifth attempt in a row that meets an unreachable account pauses the job; the item keeps its
  // checkpoint and its count.
  struct Case {
    const char* name;
    ProviderError error;
  };
  const std::vector<Case> cases = {{"network", ProviderError::network("connection reset")},
                                   {"throttling", throttled_for(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto again = mail(alice, "INBOX", std::string("Unreachable: ") + c.name);
    bob.server->fail_next("import_message", c.error);
    auto paused_job = start({again}, bob.folders["INBOX"], false);
    ASSERT_TRUE(paused_job) << paused_job.error().message;
    const std::string where = " WHERE job_id=" + std::to_string(paused_job->id.value());
    exec_sql("UPDATE job_items SET attempts=4" + where);
    const Job paused = finish(*paused_job);
    EXPECT_EQ(paused.state, JobState::Paused);
    EXPECT_EQ(paused.error,
              "The account is temporarily unavailable. Verified copies and transfer progress are retained.");
    EXPECT_EQ(query_int("SELECT attempts FROM job_items" + where), 5);
    EXPECT_EQ(count("job_items" + where + " AND state='staged'"), 1);
    // The next run starts the count afresh and carries the item on from its checkpoint.
    EXPECT_EQ(finish(*paused_job).state, JobState::Done);
  }
}

TEST_F(TransferTest, APauseDuringAWaitEndsTheRunWithoutAnotherAttempt) {
  const auto m = mail(alice, "INBOX", "Paused while waiting");
  bob.server->fail_next("import_message", throttled_for(600));
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  const quillpost_store::Store store = core().store();
  const std::int64_t id = job->id.value();
  // The user pauses the job once the server has throttled the first attempt: the run waits then.
  std::thread user([this, store, id] {
    EXPECT_TRUE(
        quillpost_test_support::wait_until([&] { return bob.server->call_count("import_message") == 1; }));
    EXPECT_TRUE(quillpost_store::transfers::control_transfer(store, id, JobState::Paused));
  });
  const Job ended = finish(*job);
  user.join();
  EXPECT_EQ(ended.state, JobState::Paused);
  EXPECT_FALSE(ended.error);
  EXPECT_EQ(bob.server->call_count("import_message"), 1u);
}

TEST_F(TransferTest, AMessageWaitsWhileAnAccountsOutboundWorkIsUnderWay) {
  struct Case {
    const char* name;
    std::function<std::function<void()>()> hold;  // answers the release
  };
  const quillpost_store::Store store = core().store();
  const std::vector<Case> cases = {
      {"the source's outbound lock held elsewhere",
       [&] {
         auto lock = std::make_shared<quillpost_store::LockFile>(
             std::move(quillpost_store::lock_outbound_file(store, alice.id).value()));
         return std::function<void()>([lock] { *lock = quillpost_store::LockFile(); });
       }},
      {"a change of the destination not yet replayed",
       [&] {
         exec_sql("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
                  std::to_string(bob.id) + ",'\"SetFlags\"','{}','pending',0)");
         return std::function<void()>([this] { exec_sql("DELETE FROM local_ops"); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = mail(alice, "INBOX", std::string("Waits: ") + c.name);
    auto job = start({m}, bob.folders["INBOX"], false);
    ASSERT_TRUE(job) << job.error().message;
    bob.server->clear_calls();
    auto release = c.hold();
    std::atomic<std::size_t> imports_while_held{0};
    // Nothing shows that the run waits but the import it does not make: the pause is the time in which a
    // run that did not wait would have made it (it looks again every quarter of a second).
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      imports_while_held = bob.server->call_count("import_message");
      release();
    });
    const Job ended = finish(*job);
    other.join();
    EXPECT_EQ(imports_while_held.load(), 0u);
    EXPECT_EQ(ended.state, JobState::Done);
    EXPECT_EQ(bob.server->call_count("import_message"), 1u);
  }
}

boost::asio::awaitable<void> run_and_tell(Core core, LocalId job,
                                          std::promise<std::expected<void, CoreError>>* ended) {
  ended->set_value(co_await transfers::run_message_transfer(core, job));
}

// A job the engine paused for an account waits for its turn at the transfer queue as it is, paused; it is
// queued again only once it holds the queue, and then runs.
TEST_F(TransferTest, APausedJobStaysPausedWhileAnotherTransferHoldsTheQueue) {
  const auto m = mail(alice, "INBOX", "Waits its turn");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_TRUE(quillpost_store::transfers::pause_transfer(core().store(), job->id.value(),
                                                         std::string(quillpost_transfer::kUnavailableText)));
  auto held = core().transfer_work_lock().try_lock();
  ASSERT_TRUE(held);
  std::promise<std::expected<void, CoreError>> ended;
  auto result = ended.get_future();
  runtime.spawn(run_and_tell(core().clone(), job->id, &ended));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stored_state(*job), JobState::Paused) << "queued before it could run";
  held->unlock();
  auto ran = result.get();
  EXPECT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(stored_state(*job), JobState::Done);
}

// A copy recorded as verified is read back again before the move goes on; without the staged bytes to
// compare it with, the item fails and the source stays.
// A move out of Local Folders checks its source after the copy is verified, as a server's source is
// checked: a source that no longer holds the staged bytes stays and the item fails; one already gone
// needs nothing and the move ends done.
TEST_F(TransferTest, AMoveOutOfLocalFoldersChecksItsSourceBeforeRemovingIt) {
  const auto saved = add_local_folder("Saved");
  const auto first = mail(alice, "INBOX", "Local one");
  const auto second = mail(alice, "INBOX", "Local two");
  auto in = start({first, second}, saved, true);
  ASSERT_TRUE(in) << in.error().message;
  ASSERT_EQ(finish(*in).state, JobState::Done);
  const std::string in_saved = " FROM messages WHERE folder_id=" + std::to_string(saved);
  const auto one = query_int("SELECT id" + in_saved + " AND subject='Local one'");
  const auto two = query_int("SELECT id" + in_saved + " AND subject='Local two'");
  struct Case {
    const char* what;
    std::string change;
    const char* item_state;
    std::int64_t source_rows;
  };
  const Case cases[] = {
      {"its bytes changed",
       "UPDATE messages SET blob_hash=(SELECT blob_hash FROM messages WHERE id=" + std::to_string(two) +
           "),fingerprint=(SELECT fingerprint FROM messages WHERE id=" + std::to_string(two) +
           ") WHERE id=" + std::to_string(one),
       "failed", 1},
      {"gone already", "DELETE FROM messages WHERE id=" + std::to_string(two), "done", 0},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const auto source = k == 0 ? one : two;
    // The destination stops the job once the copy is placed; the source changes meanwhile.
    bob.server->fail_next("fetch_headers", sign_in_lost());
    auto out = start({source}, bob.folders["INBOX"], true);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(finish(*out).state, JobState::Paused);
    exec_sql(c.change);
    ASSERT_TRUE(run(transfers::control_job(core(), out->id, JobState::Queued)));
    finish(*out);
    auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), out->id.value());
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->items.at(0).state, c.item_state);
    EXPECT_EQ(count("messages WHERE id=" + std::to_string(source)), c.source_rows);
  }
}

TEST_F(TransferTest, AVerifiedCopyWithoutItsStagedBytesIsNotTakenAsVerified) {
  const auto m = mail(alice, "INBOX", "Verified elsewhere");
  auto job = start({m}, bob.folders["INBOX"], true);
  ASSERT_TRUE(job) << job.error().message;
  MailSpec spec;
  spec.subject = "Verified elsewhere";
  const auto copy = bob.server->add_message(bob.server->ref(bob.folder_remote["INBOX"]), build_mail(spec));
  exec_sql("UPDATE job_items SET state='verified',fingerprint=NULL,target_remote_id='" + copy.remote_id +
           "' WHERE job_id=" + std::to_string(job->id.value()));
  finish(*job);
  EXPECT_EQ(query_int("SELECT count(*) FROM job_items WHERE state='failed'"), 1);
  EXPECT_EQ(alice.server->messages_in(alice.server->ref(alice.folder_remote["INBOX"])).size(), 1u);
  EXPECT_EQ(count("messages WHERE id=" + std::to_string(m)), 1);
}

// The run's look at its job settles a job the user cancelled at once: its messages are free again and its
// unfinished items skipped, before the run ends.
TEST_F(TransferTest, ALookAtACancelledJobSettlesIt) {
  const auto m = mail(alice, "INBOX", "Cancelled on the way");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  ASSERT_TRUE(
      quillpost_store::transfers::control_transfer(core().store(), job->id.value(), JobState::Cancelled));
  const quillpost_transfer::TransferHost host{&core().blocking_pool(), &core().store(),
                                              core().local_folders()};
  auto active = run(quillpost_transfer::job_still_active(host, job->id));
  ASSERT_TRUE(active) << transfer_error_to_core(active.error()).message;
  EXPECT_FALSE(*active);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE in_flight_job_id IS NOT NULL"), 0);
  EXPECT_EQ(
      query_int("SELECT count(*) FROM job_items WHERE state='skipped' AND last_error='Transfer cancelled'"),
      1);
  EXPECT_EQ(stored_state(*job), JobState::Cancelled);
}

// The engine settles its job before anything else and looks at it before asking the accounts anything:
// a job with nothing left, or one paused meanwhile, ends without a word to either server.
TEST_F(TransferTest, TheEngineAsksItsAccountsNothingForAJobWithNothingToDo) {
  struct Case {
    const char* name;
    std::function<void(const Job&)> prepare;
    JobState ends;
  };
  const std::vector<Case> cases{
      {"paused by the user",
       [&](const Job& job) {
         ASSERT_TRUE(
             quillpost_store::transfers::control_transfer(core().store(), job.id.value(), JobState::Paused));
       },
       JobState::Paused},
      {"every item already done",
       [&](const Job& job) {
         exec_sql("UPDATE job_items SET state='done' WHERE job_id=" + std::to_string(job.id.value()));
       },
       JobState::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = mail(alice, "INBOX", c.name);
    auto job = start({m}, bob.folders["INBOX"], false);
    ASSERT_TRUE(job) << job.error().message;
    c.prepare(*job);
    const std::size_t asked =
        alice.server->call_count("capabilities") + bob.server->call_count("capabilities");
    const quillpost_transfer::TransferHost host{&core().blocking_pool(), &core().store(),
                                                core().local_folders()};
    auto ran = run(quillpost_transfer::run_message_transfer(host, job->id, alice.server, bob.server));
    ASSERT_TRUE(ran) << transfer_error_to_core(ran.error()).message;
    EXPECT_EQ(ran->state, c.ends);
    EXPECT_EQ(stored_state(*job), c.ends);
    EXPECT_EQ(alice.server->call_count("capabilities") + bob.server->call_count("capabilities"), asked);
    EXPECT_EQ(bob.server->call_count("import_message"), 0u);
  }
}

// An item whose transfer failed is failed where the journal has it now; one another writer finished
// meanwhile cannot be failed, and the store's refusal ends the run.
TEST_F(TransferTest, FailingAnItemAnotherWriterFinishedMeanwhileEndsTheRunWithTheRefusal) {
  const auto m = mail(alice, "INBOX", "Finished elsewhere");
  auto job = start({m}, bob.folders["INBOX"], false);
  ASSERT_TRUE(job) << job.error().message;
  const std::string of_job = " WHERE job_id=" + std::to_string(job->id.value());
  // The read-back of the copy fails as not found, while the item is finished by someone else.
  bob.server->set_fetch_hook([&] { exec_sql("UPDATE job_items SET state='done'" + of_job); });
  bob.server->fail_next("fetch_raw_message", ProviderError::not_found());
  bob.server->fail_next("fetch_raw_messages", ProviderError::not_found());
  auto ran = run(transfers::run_message_transfer(core(), job->id));
  bob.server->set_fetch_hook(nullptr);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "Completed transfer cannot fail");
  EXPECT_EQ(count("job_items" + of_job + " AND state='done'"), 1);
}

TEST_F(TransferTest, TransferFailuresReachTheInterfaceConverted) {
  using quillpost_transfer::TransferError;
  struct Case {
    const char* name;
    TransferError error;
    CoreError expected;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"provider", TransferError::provider(ProviderError::not_found()),
       core_error("NotFound", "Item not found", false),
       "A source or destination item could not be found. No unverified source was removed."},
      {"retryable provider", TransferError::provider(ProviderError::network("reset")),
       provider_error_to_core(ProviderError::network("reset")),
       "The account is temporarily unavailable. Verified copies and transfer progress are retained."},
      {"store conflict",
       TransferError::store(quillpost_store::StoreError::conflict("Transfer checkpoint changed")),
       core_error("Conflict", "Transfer checkpoint changed", false),
       "The message or destination changed during transfer. The original was retained; refresh and retry."},
      {"busy store", TransferError::store(quillpost_store::StoreError::busy()),
       storage_error_to_core(quillpost_store::StoreError::busy()),
       "The transfer could not be verified. No unverified source was removed."},
      {"stopped worker", TransferError::worker_stopped(),
       core_error("Protocol", "Transfer worker stopped", false),
       "The transfer could not be verified. No unverified source was removed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_error_to_core(c.error), c.expected) << c.name;
    EXPECT_EQ(transfer_error_text(c.error), c.text) << c.name;
  }
}

}  // namespace
}  // namespace quillpost_core::testing
