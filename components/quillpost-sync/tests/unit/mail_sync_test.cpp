#include <filesystem>
#include <string>
#include <vector>

#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/mail/on_demand_download.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "quillpost_sync/sync_pass.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

using qc::identity::RemoteRef;
using qc::model::FolderRole;
using qc::provider::ProviderError;

class MailSyncTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    inbox_ = fake_->add_folder("INBOX", FolderRole::Inbox);
    archive_ = fake_->add_folder("Archive", FolderRole::Archive);
  }
  std::expected<std::vector<RemoteRef>, SyncError> sync() {
    return run(mail::sync_account_mail(env(), store(), account_, fake_, &status_));
  }
  void sync_ok() {
    auto r = sync();
    ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  }
  RemoteRef add(const RemoteRef& folder, const std::string& subject) {
    qc::support::RemoteMessage header;
    header.subject = subject;
    header.received_at = qc::DateTime{1'704'067'200, 0};
    header.from = {{std::string("Alice"), "alice@example.org"}};
    return fake_->add_message(folder, raw_message(subject), header);
  }

  RemoteRef inbox_, archive_;
};

TEST_F(MailSyncTest, FirstPassStoresFoldersMessagesAndCheckpoints) {
  for (int i = 0; i < 3; ++i) add(inbox_, "in" + std::to_string(i));
  for (int i = 0; i < 2; ++i) add(archive_, "ar" + std::to_string(i));
  auto refs = sync();
  ASSERT_TRUE(refs.has_value()) << actor::describe_sync_error(refs.error());
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].remote_id, inbox_.remote_id) << "the Inbox comes first";
  EXPECT_EQ(stored_in(inbox_.remote_id), 3);
  EXPECT_EQ(stored_in(archive_.remote_id), 2);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM folders WHERE account_id=?1 AND is_virtual=0 AND sync_token IS NOT NULL"),
      2);
  EXPECT_EQ(status_.borrow().detail, "Saving mail changes on this computer\u2026");

  // A pass without changes on the server changes nothing, yet still records every folder as
  // synchronised with the checkpoint it had.
  const auto tokens = [&] {
    return text(
        "SELECT group_concat(sync_token, '|') FROM (SELECT sync_token FROM folders WHERE "
        "account_id=?1 AND is_virtual=0 ORDER BY id)");
  };
  const std::string before = tokens();
  exec("UPDATE folders SET last_sync_at=0 WHERE account_id=" + std::to_string(account_));
  sync_ok();
  EXPECT_EQ(stored_messages(), 5);
  EXPECT_EQ(tokens(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id=?1 AND is_virtual=0 AND last_sync_at>0"), 2);
}

// A full pass without a push watch asks whether the server pushes changes and starts a watch when it
// does; a pass that holds one keeps it, even once the offer is gone.
TEST_F(MailSyncTest, APushWatchIsMadeOnceAndKept) {
  fake_->enable_push(true);
  qc::provider::CapabilitySet caps;
  caps.mail = true;
  caps.mail_push = true;
  fake_->set_capabilities(caps);
  PassCells cells;
  cells.has_mail = true;
  const auto pass = [&] {
    cells.collaboration_due = true;
    auto outcome = run(run_sync_pass(env(), store(), fake_, account_, &cells, &status_));
    ASSERT_TRUE(outcome.has_value()) << actor::describe_sync_error(outcome.error());
  };
  pass();
  EXPECT_TRUE(cells.push_watch);
  caps.mail_push = false;
  fake_->set_capabilities(caps);
  pass();
  EXPECT_TRUE(cells.push_watch) << "the watch is kept";
  EXPECT_EQ(fake_->call_count("watch_push"), 1u);
  cells.push_watch.reset();
  caps.mail_push = true;
  fake_->set_capabilities(caps);
  pass();
  EXPECT_TRUE(cells.push_watch) << "a pass without a watch makes one while it is offered";
  EXPECT_EQ(fake_->call_count("watch_push"), 2u);
}

// Messages the server could not give leave the rest of their folder stored and the account online: the
// status says so beside the other warnings until a pass gets them.
// Each folder is announced with its own number of folders done before it is read.
TEST_F(MailSyncTest, EachFolderIsAnnouncedWithTheFoldersDoneBeforeIt) {
  fake_->add_folder("Projects");
  std::vector<std::string> announced;
  fake_->set_folder_sync_hook([&] { announced.push_back(channel_.second.borrow().detail.value_or("")); });
  sync_ok();
  EXPECT_EQ(announced, (std::vector<std::string>{"Checking INBOX: 0 of 3 folders complete",
                                                 "Checking Archive: 1 of 3 folders complete",
                                                 "Checking Projects: 2 of 3 folders complete"}));
}

// A folder without changes is stored as checked in its own step: a later folder that fails leaves it so.
TEST_F(MailSyncTest, AnUnchangedFolderIsStoredAsCheckedBeforeTheNextFolderIsRead) {
  add(inbox_, "hello");
  sync_ok();
  exec("UPDATE folders SET last_sync_at=0 WHERE account_id=" + std::to_string(account_));
  int calls = 0;
  fake_->set_folder_sync_hook([&] {
    if (++calls == 2) fake_->fail_next("sync_folder", ProviderError::network("reset"));
  });
  ASSERT_FALSE(sync().has_value());
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE account_id=?1 AND remote_id='" + inbox_.remote_id +
                  "' AND last_sync_at>0"),
            1);
}

// A folder's step ends before the next folder's begins: a folder that cannot be stored ends the pass
// before the next folder is read, and the count of folders checked is said before the next is announced.
TEST_F(MailSyncTest, AFolderIsStoredBeforeTheNextOneIsRead) {
  add(inbox_, "hello");
  add(archive_, "kept");
  int reads = 0;
  fake_->set_folder_sync_hook([&] {
    // Another writer moves the Inbox's checkpoint while it is read: its store step must refuse the delta.
    if (++reads == 1)
      exec("UPDATE folders SET sync_token='elsewhere' WHERE remote_id='" + inbox_.remote_id + "'");
  });
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::store(qs::StoreError::conflict("Folder sync token changed")));
  EXPECT_EQ(fake_->call_count("sync_folder"), 1u) << "the Archive is never read";
  EXPECT_EQ(status_.borrow().detail, "Checking INBOX: 0 of 2 folders complete");

  // The next pass, with nothing in its way, stores both.
  fake_->set_folder_sync_hook({});
  exec("UPDATE folders SET sync_token=NULL WHERE account_id=" + std::to_string(account_));
  sync_ok();
  EXPECT_EQ(stored_in(inbox_.remote_id), 1);
  EXPECT_EQ(stored_in(archive_.remote_id), 1);
}

TEST_F(MailSyncTest, UnreadableMessagesAreAWarningBesideTheStoredRest) {
  for (int i = 0; i < 2; ++i) add(inbox_, "in" + std::to_string(i));
  status_.send_modify(
      [](actor::SyncStatus& s) { s.warnings = std::vector<std::string>{"Calendar: refused"}; });
  fake_->report_unreadable(1);
  sync_ok();
  EXPECT_EQ(stored_in(inbox_.remote_id), 2);
  const std::string one = "1 message could not be read from the server and will be tried again";
  const std::string two = "2 messages could not be read from the server and will be tried again";
  EXPECT_EQ(status_.borrow().warnings, (std::vector<std::string>{"Calendar: refused", two}))
      << "one in each folder";
  fake_->report_unreadable(0);
  sync_ok();
  EXPECT_EQ(status_.borrow().warnings, (std::vector<std::string>{"Calendar: refused"}));
  EXPECT_EQ(actor::mail_warning(1), one);
  EXPECT_EQ(actor::mail_warning(0), std::nullopt);
}

TEST_F(MailSyncTest, ChangesOfAnotherClientAreSeenOnTheNextPass) {
  const auto a = add(inbox_, "a");
  const auto b = add(inbox_, "b");
  const auto c = add(archive_, "c");
  sync_ok();
  ASSERT_EQ(stored_messages(), 3);

  fake_->remove_message(a);  // deleted elsewhere
  add(inbox_, "d");          // new mail
  std::vector<RemoteRef> flagged{b};
  ASSERT_TRUE(
      run(fake_->mail()->set_flags(flagged, qc::support::FlagsPatch{true, true, {}, {}, {}, {}, {}})));
  std::vector<RemoteRef> moving{c};
  ASSERT_TRUE(run(fake_->mail()->move_messages(moving, inbox_)));  // moved elsewhere
  sync_ok();

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND remote_id='" + a.remote_id + "'"),
            0);
  EXPECT_EQ(stored_in(inbox_.remote_id), 3) << "b, d and the message moved in";
  EXPECT_EQ(stored_in(archive_.remote_id), 0);
  EXPECT_EQ(count("SELECT flagged FROM messages WHERE account_id=?1 AND remote_id='" + b.remote_id + "'"), 1);
  EXPECT_EQ(stored_messages(), 3) << "nothing lost, nothing duplicated";
  // The messages no folder listed any more were looked up where they lie, none of them downloaded.
  EXPECT_GE(fake_->call_count("locate_message"), 1u);
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 0u);
  EXPECT_EQ(fake_->call_count("refresh_message_state"), 0u);
}

TEST_F(MailSyncTest, AFolderDeletedElsewhereDoesNotStopMailSync) {
  add(inbox_, "a");
  add(archive_, "b");
  add(archive_, "c");
  sync_ok();
  ASSERT_TRUE(run(fake_->mail()->delete_folder(archive_)));
  add(inbox_, "d");
  sync_ok();
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM folders WHERE account_id=?1 AND remote_id='" + archive_.remote_id + "'"),
      0);
  EXPECT_EQ(stored_messages(), 2);
  sync_ok();
}

TEST_F(MailSyncTest, AVanishedFolderHeldByLocalWorkStillLetsSyncGoOn) {
  const auto kept = add(archive_, "b");
  add(inbox_, "a");
  sync_ok();
  // Local work on the account keeps the vanished folder in the store for a while; its messages must
  // still be settled without asking the server about a folder that no longer exists.
  ASSERT_TRUE(run(fake_->mail()->delete_folder(archive_)));
  auto folders = run(fake_->mail()->list_folders());
  ASSERT_TRUE(folders.has_value());
  auto applied = qs::remote::apply_server_folders(store(), account_, *folders, std::nullopt);
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  sync_ok();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND remote_id='" + kept.remote_id + "'"),
            0);
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 0u);
}

// A provider whose ids took a new form has the stored ones upgraded before its listing is applied: the
// folders keep their rows and synchronise afresh.
TEST_F(MailSyncTest, TheProvidersIdUpgradeComesBeforeItsFolderList) {
  sync_ok();
  const auto rows = [&] {
    return text(
        "SELECT group_concat(id||'='||remote_id, ' ') FROM (SELECT id,remote_id FROM folders "
        "WHERE account_id=?1 AND is_virtual=0 ORDER BY id)");
  };
  const std::string before = rows();
  // The ids as an earlier form stored them: the listed ones without their leading "f".
  exec("UPDATE folders SET remote_id=substr(remote_id,2) WHERE account_id=" + std::to_string(account_));
  fake_->set_server_id_upgrade(qc::support::ServerIdUpgrade{"f", "f"});
  sync_ok();
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM folders WHERE account_id=?1 AND is_virtual=0 AND sync_token IS NOT NULL"),
      2);
}

// A server whose ids name a message wherever it lies still has a message moved into a folder the
// account does not synchronise: it has left the synchronised folders, and that must not stop mail
// synchronisation on every pass.
TEST_F(MailSyncTest, AMessageMovedIntoAnUnsynchronisedFolderLeavesTheSynchronisedOnes) {
  fake_->set_moves_keep_identity(true);
  const auto hidden = fake_->add_folder("Hidden");
  fake_->set_folder_subscribed(hidden, false);
  const auto moved = add(inbox_, "a");
  add(inbox_, "b");
  sync_ok();
  std::vector<RemoteRef> moving{moved};
  ASSERT_TRUE(run(fake_->mail()->move_messages(moving, hidden)));  // by another client
  const std::string rows_of_moved =
      "SELECT COUNT(*) FROM messages WHERE account_id=?1 AND remote_id='" + moved.remote_id + "'";

  // Where the message is now cannot be told: nothing is removed and the pass ends with that error.
  fake_->fail_next("locate_message", ProviderError::network("reset"));
  auto failed = sync();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_provider(qc::provider::ProviderErrorKind::Network))
      << actor::describe_sync_error(failed.error());
  EXPECT_EQ(count(rows_of_moved), 1);

  sync_ok();
  EXPECT_EQ(count(rows_of_moved), 0);
  EXPECT_EQ(stored_in(inbox_.remote_id), 1);
  sync_ok();
}

// A message one folder lost and no listing reported elsewhere is looked for in every synchronised folder
// the server lists, each asked for all the messages still unaccounted for, also after one has found it.
TEST_F(MailSyncTest, AnOrphanIsLookedForInEveryListedFolder) {
  fake_->set_moves_keep_identity(true);
  const auto projects = fake_->add_folder("Projects");
  const auto moved = add(projects, "moved");
  add(inbox_, "stays");
  sync_ok();
  std::vector<RemoteRef> moving{moved};
  ASSERT_TRUE(run(fake_->mail()->move_messages(moving, archive_)));
  // The Archive's checkpoint is past the move, so its listing does not report the arrival.
  exec("UPDATE folders SET sync_token='cp:1000' WHERE remote_id='" + archive_.remote_id + "'");
  fake_->clear_calls();
  sync_ok();
  EXPECT_EQ(fake_->call_count("fetch_headers"), 3u) << "INBOX, Archive and Projects";
  EXPECT_EQ(fake_->call_count("locate_message"), 0u) << "found, it needs no confirmation";
  EXPECT_EQ(stored_in(archive_.remote_id), 1);
  EXPECT_EQ(stored_in(projects.remote_id), 0);
  EXPECT_EQ(stored_messages(), 2);
}

TEST_F(MailSyncTest, AMessageTheProviderReconcilesAsGoneIsRemovedWithoutFurtherLookups) {
  // A provider that looks messages up account-wide answers that the server holds it in none of the
  // synchronised folders: that answer settles it, no folder is searched and nothing is fetched.
  fake_->set_reconciles(true);
  const auto gone = add(inbox_, "a");
  add(inbox_, "b");
  sync_ok();
  fake_->remove_message(gone);
  fake_->clear_calls();
  sync_ok();
  EXPECT_EQ(stored_in(inbox_.remote_id), 1);
  EXPECT_EQ(fake_->call_count("reconcile_batch"), 1u);
  EXPECT_EQ(fake_->call_count("fetch_headers"), 0u);
  EXPECT_EQ(fake_->call_count("locate_message"), 0u);
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 0u);
}

TEST_F(MailSyncTest, LargeDeltasAreStagedAndComplete) {
  for (int i = 0; i < 450; ++i) add(inbox_, "m" + std::to_string(i));
  sync_ok();
  EXPECT_EQ(stored_in(inbox_.remote_id), 450);
  EXPECT_EQ(
      count("SELECT total_count FROM folders WHERE account_id=?1 AND remote_id='" + inbox_.remote_id + "'"),
      450);
}

TEST_F(MailSyncTest, ARefusedCheckpointLeadsToOneFullResynchronisation) {
  const auto a = add(inbox_, "a");
  add(inbox_, "b");
  sync_ok();
  fake_->remove_message(a);
  fake_->fail_next("sync_folder", ProviderError::conflict());
  fake_->clear_calls();
  sync_ok();
  EXPECT_EQ(fake_->call_count("sync_folder"), 3u)
      << "Inbox twice (refused checkpoint, then whole), Archive once";
  EXPECT_EQ(stored_in(inbox_.remote_id), 1) << "removals worked out from the stored memberships";
}

// A folder the server fails to give ends the pass with that failure, the folders before it stored with
// their checkpoints, and the next pass reads only what is still missing.
TEST_F(MailSyncTest, AFolderTheServerFailsToGiveEndsThePassWithTheFoldersBeforeItStored) {
  const auto projects = fake_->add_folder("Projects");
  for (int i = 0; i < 3; ++i) add(inbox_, "in" + std::to_string(i));
  for (int i = 0; i < 2; ++i) add(archive_, "ar" + std::to_string(i));
  add(projects, "pr");
  const auto checkpointed = [&] {
    return count(
        "SELECT COUNT(*) FROM folders WHERE account_id=?1 AND is_virtual=0 AND sync_token IS NOT NULL");
  };
  fake_->fail_after("sync_folder", 2, ProviderError::network("connection reset"));
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::provider(ProviderError::network("connection reset")));
  EXPECT_EQ(stored_in(inbox_.remote_id), 3);
  EXPECT_EQ(stored_messages(), 5) << "the two folders read before the failure, nothing of the third";
  EXPECT_EQ(checkpointed(), 2);

  fake_->clear_calls();
  sync_ok();
  EXPECT_EQ(stored_messages(), 6);
  EXPECT_EQ(stored_in(projects.remote_id), 1);
  EXPECT_EQ(checkpointed(), 3);
  EXPECT_EQ(fake_->call_count("sync_folder"), 3u);
  EXPECT_EQ(status_.borrow().detail, "Saving mail changes on this computer\u2026");
}

TEST_F(MailSyncTest, ProviderOfAnotherKindOrWithoutMailIsRefused) {
  FakeProvider::Options other;
  other.account_id = account_id();
  other.kind = qc::model::AccountKind::Pop3;
  auto pop = FakeProvider::create(other);
  auto r = run(mail::sync_account_mail(env(), store(), account_, pop, &status_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::provider(ProviderError::protocol("Provider does not match account")));
  EXPECT_EQ(pop->call_count("list_folders"), 0u);

  FakeProvider::Options mailless;
  mailless.account_id = account_id();
  mailless.mail = false;
  auto none = FakeProvider::create(mailless);
  r = run(mail::sync_account_mail(env(), store(), account_, none, &status_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::provider(ProviderError::unsupported("Mail synchronization")));
}

TEST_F(MailSyncTest, BusyWhileAnotherHolderKeepsTheOutboundLockOrWorkIsQueued) {
  {
    auto held = qs::send_replay::lock_outbound(store(), account_);
    ASSERT_TRUE(held.has_value());
    auto r = sync();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_store(qs::StoreErrorKind::Busy));
    EXPECT_EQ(fake_->call_count("list_folders"), 0u);
  }
  sync_ok();  // the lock was released with its holder
  {
    auto again = qs::send_replay::lock_outbound(store(), account_);
    EXPECT_TRUE(again.has_value()) << "the mail part released the lock when it ended";
  }
  exec("INSERT INTO local_ops(account_id,kind,payload_json,created_at) VALUES(" + std::to_string(account_) +
       ",'\"SetFlags\"','{}',0)");
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_store(qs::StoreErrorKind::Busy));
}

TEST_F(MailSyncTest, LocalFoldersNeverReachTheProvider) {
  exec(
      "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES('local','Local "
      "Folders',"
      "'local@localhost','#000000','{\"kind\":\"Local\",\"email\":\"local@localhost\",\"display_name\":"
      "\"Local "
      "Folders\",\"colour\":\"#000000\",\"sync_window\":\"All\",\"endpoints\":{}}',0)");
  auto r = mail::begin_mail_sync(store(), count("SELECT id FROM accounts WHERE kind='local' AND ?1=?1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SyncError::provider(ProviderError::unsupported("Network sync for Local Folders")));
  EXPECT_TRUE(
      qs::send_replay::lock_outbound(store(), count("SELECT id FROM accounts WHERE kind='local' AND ?1=?1"))
          .has_value());
}

TEST_F(MailSyncTest, AMessageOpenedBeforeItsBodyArrivedIsDownloadedOnceOnDemand) {
  add(inbox_, "opened early");
  add(inbox_, "other");
  sync_ok();
  const std::int64_t id = count("SELECT id FROM messages WHERE account_id=?1 AND subject='opened early'");
  ASSERT_EQ(count("SELECT body_cached FROM messages WHERE id=" + std::to_string(id) + " AND ?1=?1"), 0);
  auto download = [&](std::int64_t account, std::uint64_t limit) {
    return run(
        mail::download_message_on_demand(&runtime_.blocking_pool(), store(), account, fake_, id, limit));
  };

  // Refusals that must not touch the server.
  auto no_limit = download(account_, 0);
  ASSERT_FALSE(no_limit.has_value());
  EXPECT_EQ(no_limit.error(), SyncError::store(qs::StoreError::invalid("Invalid body admission limit")));
  auto other_account = download(account_ + 1000, mail::kMaxOnDemandBodyBytes);
  ASSERT_FALSE(other_account.has_value());
  EXPECT_EQ(other_account.error(), SyncError::store(qs::StoreError::invalid("Message account mismatch")));
  auto too_small = download(account_, 8);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_TRUE(too_small.error().is_provider(qc::provider::ProviderErrorKind::TooLarge));
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 0u);

  // A failed fetch stores nothing; the next attempt caches the body, and later ones answer at once.
  fake_->fail_next("fetch_raw_message", ProviderError::network("reset"));
  auto failed = download(account_, mail::kMaxOnDemandBodyBytes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_provider(qc::provider::ProviderErrorKind::Network));
  EXPECT_EQ(count("SELECT body_cached FROM messages WHERE id=" + std::to_string(id) + " AND ?1=?1"), 0);
  // The download that stores the body answers the bytes it admitted; one that finds it cached, none.
  const auto stored_size = static_cast<std::uint64_t>(
      count("SELECT size FROM messages WHERE id=" + std::to_string(id) + " AND ?1=?1"));
  for (const std::uint64_t admitted : {stored_size, std::uint64_t{0}}) {
    auto done = download(account_, mail::kMaxOnDemandBodyBytes);
    ASSERT_TRUE(done.has_value()) << actor::describe_sync_error(done.error());
    EXPECT_EQ(*done, admitted);
  }
  EXPECT_GT(stored_size, 0u);
  EXPECT_EQ(count("SELECT body_cached FROM messages WHERE id=" + std::to_string(id) + " AND ?1=?1"), 1);
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 2u) << "one failed fetch and one that was stored";
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id=?1 AND body_cached=1"), 1)
      << "only the message asked for";
}

}  // namespace
}  // namespace quillpost_sync::testing
