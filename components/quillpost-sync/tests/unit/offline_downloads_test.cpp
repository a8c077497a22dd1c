// Offline body downloads: one batch of at most 20 of the newest messages a pass, each message committed
// before the next is asked for; a message no longer wanted or a full cache ends the batch, a stop lets the
// commit of a body that arrived end and asks for nothing more.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/store_types.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "quillpost_sync/task_handle.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

using qc::identity::RemoteRef;
using qc::model::FolderRole;
using qc::provider::ProviderError;

class OfflineDownloadsTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    inbox_ = fake_->add_folder("INBOX", FolderRole::Inbox);
    // Every message is kept for offline use.
    qs::mail_download::MailDownloadPolicy policy;
    policy.window = qc::model::SyncWindow::all();
    exec("INSERT INTO settings(key, value_json) VALUES('internal.mail_download.v1." +
         std::to_string(account_) + "', '" + qc::json::to_json_text(policy) + "')");
  }
  // Messages arrive one hour apart; the downloads take the newest first.
  RemoteRef add(const std::string& subject, std::string raw = {}) {
    qc::support::RemoteMessage header;
    header.subject = subject;
    header.received_at = qc::DateTime{1'704'067'200 + 3600 * next_++, 0};
    header.from = {{std::string("Alice"), "alice@example.org"}};
    return fake_->add_message(inbox_, raw.empty() ? raw_message(subject) : std::move(raw), header);
  }
  void sync_ok() {
    auto r = run(mail::sync_account_mail(env(), store(), account_, fake_, &status_));
    ASSERT_TRUE(r.has_value()) << actor::describe_sync_error(r.error());
  }
  std::expected<std::uint64_t, SyncError> download() {
    return run(mail::download_offline_bodies(env(), store(), account_, fake_, &status_));
  }
  std::int64_t id_of(const std::string& subject) {
    return count("SELECT id FROM messages WHERE account_id=?1 AND subject='" + subject + "'");
  }
  std::string cached() {
    return text(
        "SELECT coalesce(group_concat(subject, ','), '') FROM (SELECT subject FROM messages WHERE "
        "account_id=?1 AND body_cached=1 ORDER BY received_at)");
  }

  void set_policy(const qs::mail_download::MailDownloadPolicy& policy) {
    exec("UPDATE settings SET value_json='" + qc::json::to_json_text(policy) +
         "' WHERE key='internal.mail_download.v1." + std::to_string(account_) + "'");
  }
  std::int64_t cached_count() {
    return count("SELECT count(*) FROM messages WHERE account_id=?1 AND body_cached=1");
  }

  RemoteRef inbox_;
  int next_ = 0;
};

// A batch is at most the 20 newest messages without a body; each pass answers how many its batch held.
TEST_F(OfflineDownloadsTest, APassWorksOnOneBatchOfAtMostTwentyOfTheNewestMessages) {
  for (int i = 0; i < 25; ++i) add("m" + std::to_string(i));
  sync_ok();
  auto first = download();
  ASSERT_TRUE(first.has_value()) << actor::describe_sync_error(first.error());
  EXPECT_EQ(*first, 20u);
  EXPECT_EQ(cached_count(), 20);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id=?1 AND body_cached=1 AND subject IN "
                  "('m0','m1','m2','m3','m4')"),
            0)
      << "the newest first";
  std::vector<std::uint64_t> later;
  for (int pass = 0; pass < 2; ++pass) {
    auto downloaded = download();
    ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
    later.push_back(*downloaded);
  }
  EXPECT_EQ(later, (std::vector<std::uint64_t>{5, 0}));
  EXPECT_EQ(cached_count(), 25);
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 25u);
}

TEST_F(OfflineDownloadsTest, ABatchOfExactlyTwentyAnswersTwenty) {
  for (int i = 0; i < 20; ++i) add("m" + std::to_string(i));
  sync_ok();
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(*downloaded, 20u);
  auto next = download();
  ASSERT_TRUE(next.has_value()) << actor::describe_sync_error(next.error());
  EXPECT_EQ(*next, 0u);
}

TEST_F(OfflineDownloadsTest, EachBodyIsStoredBeforeTheNextIsAskedFor) {
  for (int i = 0; i < 4; ++i) add("m" + std::to_string(i));
  sync_ok();
  std::vector<std::int64_t> stored_at_fetch;
  fake_->set_fetch_hook([&] { stored_at_fetch.push_back(cached_count()); });
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(*downloaded, 4u);
  EXPECT_EQ(stored_at_fetch, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST_F(OfflineDownloadsTest, DownloadsOnOpenFetchNothingAndSayNothing) {
  add("m");
  sync_ok();
  qs::mail_download::MailDownloadPolicy policy;
  policy.download_on_open = true;
  set_policy(policy);
  status_.send_modify([](actor::SyncStatus& s) { s.detail = "before"; });
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(*downloaded, 0u);
  EXPECT_EQ(channel_.second.borrow().detail, "before");
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 0u);
}

// The policy changes while the batch is downloaded: the next message is no longer wanted, and the batch
// ends there with 0, its rest left for a later pass.
TEST_F(OfflineDownloadsTest, AMessageNoLongerWantedEndsTheBatch) {
  add("old");
  add("new");
  sync_ok();
  fake_->set_fetch_hook([this] {
    qs::mail_download::MailDownloadPolicy policy;
    policy.window = qc::model::SyncWindow::last_days(30);
    set_policy(policy);
  });
  // "old" was received 31 days ago.
  clock_.advance(std::chrono::hours(24 * 31));
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(*downloaded, 0u);
  EXPECT_EQ(cached(), "new");
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 1u);
}

// The window's cut-off is taken when a message's turn comes, not when the batch began: "old" is inside a
// window of 30 days when the batch starts and outside it once the hour that "new"'s download takes has
// passed.
TEST_F(OfflineDownloadsTest, TheWindowIsMeasuredWhenEachMessagesTurnComes) {
  add("old");
  add("new");
  sync_ok();
  clock_.advance(std::chrono::hours(24 * 30) - std::chrono::minutes(30));
  fake_->set_fetch_hook([this] {
    qs::mail_download::MailDownloadPolicy policy;
    policy.window = qc::model::SyncWindow::last_days(30);
    set_policy(policy);
    clock_.advance(std::chrono::hours(1));
  });
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(*downloaded, 0u);
  EXPECT_EQ(cached(), "new");
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 1u);
}

// A stored body leaves the message's preview as its envelope gave it (an IMAP envelope gives none).
TEST_F(OfflineDownloadsTest, AStoredBodyLeavesThePreviewAsTheEnvelopeGaveIt) {
  add("quiet", raw_message("quiet", "Shall we meet on Monday?"));
  sync_ok();
  ASSERT_EQ(text("SELECT snippet FROM messages WHERE account_id=?1 AND subject='quiet'"), "");
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(cached(), "quiet");
  EXPECT_EQ(text("SELECT snippet FROM messages WHERE account_id=?1 AND subject='quiet'"), "");
}

// A batch message is asked for with the reference its batch entry carries, whatever it holds: one the server
// has given no identity is asked for as it is, and the server's answer ends the pass.
TEST_F(OfflineDownloadsTest, AMessageIsAskedForWithTheReferenceOfItsBatchEntry) {
  add("older");
  add("unnamed");
  sync_ok();
  exec("UPDATE messages SET remote_id=NULL WHERE subject='unnamed'");
  auto downloaded = download();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_TRUE(downloaded.error().is_provider(qc::provider::ProviderErrorKind::NotFound))
      << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 1u);
  EXPECT_EQ(cached(), "");
}

// The third message's body (its recorded size understated it) does not fit in what is left of the cache:
// it is deferred with the room it needs, the two before it stay, and the batch ends with 0.
TEST_F(OfflineDownloadsTest, AFullCacheDefersTheBodyAndEndsTheBatch) {
  add("oldest");
  add("big", raw_message("big", std::string(6000, 'x')));
  add("second");
  add("first");
  sync_ok();
  exec("UPDATE messages SET size=1000 WHERE subject='big'");
  exec("INSERT INTO desktop_content_policy(id,mail_cache_bytes) VALUES(1,4000)");
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(*downloaded, 0u);
  EXPECT_EQ(cached(), "second,first");
  EXPECT_EQ(count("SELECT count(*) FROM mobile_deferred_bodies d JOIN messages m ON m.id=d.message_id WHERE "
                  "m.account_id=?1 AND m.subject='big' AND d.required_bytes>6000"),
            1);
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 3u);
  // Its staging and blob were given back.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM cache_staging)+(SELECT count(*) FROM blobs WHERE refcount=0) "
                  "FROM accounts WHERE id=?1"),
            0);
}

TEST_F(OfflineDownloadsTest, AServerMessageAboveOneHundredMebibytesFailsThePass) {
  add("first");
  add("huge", raw_message("huge", std::string(mail::kMaxOfflineBodyBytes, 'x')));
  add("newest");
  sync_ok();
  exec("UPDATE messages SET size=1000 WHERE subject='huge'");
  auto downloaded = download();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(actor::describe_sync_error(downloaded.error()),
            ProviderError::too_large(mail::kMaxOfflineBodyBytes).display_text());
  EXPECT_EQ(cached(), "newest");
}

TEST_F(OfflineDownloadsTest, AFailingConnectionEndsTheDownloadsAndKeepsWhatWasStored) {
  add("older");
  add("middle");
  add("newer");
  sync_ok();
  int fetches = 0;
  fake_->set_fetch_hook([&] {
    if (++fetches == 2) fake_->fail_next("fetch_raw_message", ProviderError::network("reset"));
  });
  auto downloaded = download();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_TRUE(downloaded.error().is_provider(qc::provider::ProviderErrorKind::Network));
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 2u);
  EXPECT_EQ(cached(), "newer");

  fake_->set_fetch_hook({});
  auto next = download();
  ASSERT_TRUE(next.has_value()) << actor::describe_sync_error(next.error());
  EXPECT_EQ(cached(), "older,middle,newer");
}

// The task is stopped (its handle dropped) while the second body is on its way: that body is still
// stored, and nothing more is asked of the server.
TEST_F(OfflineDownloadsTest, AStopStoresTheBodyThatArrivedAndAsksForNoMore) {
  add("third");
  add("second");
  add("first");
  sync_ok();
  std::optional<TaskHandle> task;
  std::atomic<bool> ended = false;
  int fetches = 0;
  fake_->set_fetch_hook([&] {
    if (++fetches == 2) task->cancel();
  });
  auto body = [](SyncEnvironment env, qs::Store store, std::int64_t account,
                 std::shared_ptr<FakeProvider> fake, actor::StatusSender* status,
                 std::atomic<bool>* done) -> boost::asio::awaitable<void> {
    (void)co_await mail::download_offline_bodies(env, store, account, fake, status);
    *done = true;
  };
  task.emplace(
      TaskHandle::spawn(runtime_.executor(), body(env(), store(), account_, fake_, &status_, &ended)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!task->finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(task->finished());
  EXPECT_FALSE(ended) << "the stop ended the downloads";
  EXPECT_EQ(cached(), "second,first");
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 2u);
}

// The progress names the folder as its tree shows it, not by its path on the server.
TEST_F(OfflineDownloadsTest, TheProgressNamesTheFolderOfTheBodies) {
  const auto projects = fake_->add_folder("Projects");
  const auto year = fake_->add_folder("2026", std::nullopt, projects);
  qc::support::RemoteMessage header;
  header.subject = "plan";
  header.received_at = qc::DateTime{1'704'067'200, 0};
  fake_->add_message(year, raw_message("plan"), header);
  sync_ok();
  auto downloaded = download();
  ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
  EXPECT_EQ(channel_.second.borrow().detail, "Downloading 2026: 1 of 1 known messages available offline");
  EXPECT_EQ(channel_.second.borrow().progress, 1.0);
}

}  // namespace
}  // namespace quillpost_sync::testing
