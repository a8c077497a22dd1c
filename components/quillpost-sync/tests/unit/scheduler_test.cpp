#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/memory_credential_store.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_test_support/wait.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

using namespace std::chrono_literals;
using qc::model::FolderRole;
using qc::provider::ProviderError;
namespace sched = quillpost_core::scheduler;

// Hands out the test's provider for every connection.
class OneProviderFactory final : public quillpost_core::ProviderFactory {
 public:
  explicit OneProviderFactory(std::shared_ptr<FakeProvider> provider) : provider_(std::move(provider)) {}
  std::expected<std::shared_ptr<qc::provider::AccountProvider>, quillpost_core::CoreError> create_provider(
      std::shared_ptr<const qc::support::AccountSettings>, qc::model::AccountKind) override {
    ++created;
    return provider_;
  }
  std::atomic<int> created{0};

 private:
  std::shared_ptr<FakeProvider> provider_;
};

boost::asio::awaitable<std::expected<actor::SyncStatus, quillpost_platform::RecvError>> receive(
    quillpost_platform::BroadcastReceiver<actor::SyncStatus>* rx) {
  co_return co_await rx->recv();
}

// A scheduler whose account's pass is held inside a step that cannot be cut short (the step after the
// replay claimed a change) until `release`; `left` once it has left it.
struct HeldPass {
  std::atomic<bool> entered = false, release = false, left = false;
  std::shared_ptr<sched::SupervisedSyncScheduler> scheduler;
};

class SchedulerTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    fake_->add_folder("INBOX", FolderRole::Inbox);
    factory_ = std::make_shared<OneProviderFactory>(fake_);
    scheduler_ = sched::SupervisedSyncScheduler::create(env(), factory_);
    services_.emplace(quillpost_core::CoreServices{
        store(), std::make_shared<quillpost_core::MemoryCredentialStore>(),
        std::make_shared<quillpost_core::CredentialLockRegistry>(), &runtime_.blocking_pool(), true});
    rx_.emplace(scheduler_->subscribe_sync_status());
  }
  void TearDown() override {
    scheduler_.reset();
    SyncTest::TearDown();
  }

  void store_password() {
    auto stored = run(quillpost_core::accounts::store_account_credentials(
        *services_, qc::support::Credentials::password("me", "secret"), account_id()));
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
  }
  void schedule(bool reconnect = false) {
    auto r = scheduler_->schedule_account_sync(store(), *services_, account_id(), reconnect);
    ASSERT_TRUE(r.has_value());
  }
  // The next broadcast status; fails the test instead of hanging when none comes.
  std::string next_state(std::string* detail = nullptr) {
    auto got = run(
        quillpost_platform::with_timeout(quillpost_platform::SystemClock::instance(), 30s, receive(&*rx_)));
    EXPECT_TRUE(got.has_value() && got->has_value()) << "no status arrived";
    if (!got || !*got) return "<none>";
    if (detail) *detail = (*got)->detail.value_or("");
    return std::string(quillpost_sync::actor::state_name((*got)->state));
  }
  // Reads statuses until one with `state` arrives; answers the states read on the way.
  std::vector<std::string> until(const std::string& state) {
    std::vector<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      seen.push_back(next_state());
      if (seen.back() == state || seen.back() == "<none>") break;
    }
    return seen;
  }
  std::string stored_status() { return text("SELECT status FROM accounts WHERE id=?1"); }
  void hold_a_pass_in_its_step(HeldPass* held);

  std::shared_ptr<OneProviderFactory> factory_;
  std::shared_ptr<sched::SupervisedSyncScheduler> scheduler_;
  std::optional<quillpost_core::CoreServices> services_;
  std::optional<quillpost_platform::BroadcastReceiver<actor::SyncStatus>> rx_;
};

// Stops the account's work and notes whether the pass had left its step by the time the stop answered.
boost::asio::awaitable<void> stop_and_note(std::shared_ptr<sched::SupervisedSyncScheduler> scheduler,
                                           quillpost_contracts::identity::LocalId account,
                                           const std::atomic<bool>* left,
                                           std::atomic<bool>* left_when_stopped, std::atomic<bool>* stopped) {
  auto r = co_await scheduler->stop_account(account);
  EXPECT_TRUE(r.has_value());
  *left_when_stopped = left->load();
  *stopped = true;
}

TEST_F(SchedulerTest, ANewAccountConnectsSyncsAndRests) {
  store_password();
  schedule();
  auto seen = until("idle");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "connecting");
  // The status channel keeps only the latest state, so a short pass's "syncing" may be overtaken by
  // "idle" before anyone reads it: that a pass ran shows in the calls the server got.
  const auto calls = fake_->calls();
  EXPECT_GT(calls.size(), 1u) << "no pass reached the server";
  EXPECT_EQ(seen.back(), "idle");
  EXPECT_EQ(stored_status(), "connected");
  auto session = scheduler_->account_session(account_id());
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->get(), fake_.get());
  auto snapshot = scheduler_->status_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ((*snapshot)[0].state, quillpost_sync::actor::SyncState::idle);

  // A second request only wakes the running supervisor: one pass more, no new connection.
  schedule();
  until("idle");
  EXPECT_EQ(factory_->created.load(), 1);

  ASSERT_TRUE(scheduler_->forget_account(account_id()).has_value());
  EXPECT_TRUE(scheduler_->status_snapshot()->empty());
  EXPECT_EQ(scheduler_->account_session(account_id())->get(), nullptr);
}

TEST_F(SchedulerTest, TheCoreSeesTheSameStatesAsAccountAndStateName) {
  auto feed = scheduler_->subscribe_account_states();
  ASSERT_NE(feed, nullptr);
  store_password();
  schedule();
  const auto seen = until("idle");
  std::vector<std::string> fed;
  while (auto change = feed->try_next()) {
    EXPECT_EQ(change->account, account_id());
    fed.push_back(change->state);
  }
  EXPECT_EQ(fed, seen);
}

TEST_F(SchedulerTest, WithoutSavedCredentialsTheAccountWaitsForSignIn) {
  schedule();
  std::string detail;
  EXPECT_EQ(next_state(), "connecting");
  EXPECT_EQ(next_state(&detail), "auth_required");
  EXPECT_EQ(detail, "Sign in required");
  EXPECT_EQ(stored_status(), "auth_required");
  EXPECT_EQ(scheduler_->account_session(account_id())->get(), nullptr);
  store_password();
  schedule(true);
  auto seen = until("idle");
  EXPECT_EQ(seen.back(), "idle");
}

// Sign-in services whose reading of the account's provider context never completes.
class LostContextServices final : public quillpost_core::accounts::AccountServices {
 public:
  std::expected<quillpost_core::TokenProviderContext, quillpost_core::CoreError> provider_context(
      const quillpost_core::CoreServices&, qc::identity::LocalId) const override {
    throw std::runtime_error("identity read lost");
  }
  std::string_view provider_context_stopped_text() const override {
    return "Sign-in worker of the kind stopped";
  }
};

// A browser sign-in account whose provider context is lost on the blocking pool fails with its kind's
// text, not the storage worker's.
TEST_F(SchedulerTest, ALostProviderContextAnswersTheKindsText) {
  exec("UPDATE accounts SET kind='gmail' WHERE id=" + std::to_string(account_id().value()));
  auto registry = std::make_shared<quillpost_core::accounts::AccountServicesRegistry>();
  ASSERT_TRUE(
      registry->register_kind(qc::model::AccountKind::Gmail, std::make_shared<LostContextServices>()));
  auto services = *services_;
  services.account_services = registry;
  auto connected = run(
      sched::connect_account(env(), store(), account_id(), services, factory_, sched::StatusPublication{}));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().code, quillpost_core::ErrorCode::Protocol);
  EXPECT_EQ(connected.error().message, "Sign-in worker of the kind stopped");
  EXPECT_FALSE(connected.error().retryable);
}

TEST_F(SchedulerTest, NetworkFailuresBackOffWithGrowingWaits) {
  store_password();
  fake_->fail_always("connect", ProviderError::network("unreachable"));
  schedule();
  EXPECT_EQ(next_state(), "connecting");
  EXPECT_EQ(next_state(), "backoff");
  EXPECT_EQ(stored_status(), "offline");
  clock_.wait_for_sleepers(1);
  clock_.advance(5s);
  EXPECT_EQ(next_state(), "connecting");
  EXPECT_EQ(next_state(), "backoff");
  clock_.wait_for_sleepers(1);
  clock_.advance(14s);
  EXPECT_EQ(clock_.sleeper_count(), 1u) << "the second wait is 15 s";
  // A plain sync request (the "sync.now" command, a local change) is used up without ending the wait.
  const int created = factory_->created.load();
  schedule(false);
  // Nothing shows that the request was used up but the connection it does not start: the pause is the
  // time in which a supervisor that ended its wait would have built the next provider.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(factory_->created.load(), created) << "a sync request ended the wait";
  // A reconnect request ends it.
  schedule(true);
  EXPECT_EQ(next_state(), "connecting");
  EXPECT_EQ(next_state(), "backoff");
  fake_->clear_failures();
  clock_.wait_for_sleepers(1);
  clock_.advance(300s);
  auto seen = until("idle");
  EXPECT_EQ(seen.back(), "idle");
}

TEST_F(SchedulerTest, TheMinuteWaitAfterAFailedConnectionEndsAtItsDeadlineOrOnRetry) {
  store_password();
  // A failure other than the network's waits a minute before the next attempt; the server is fine again
  // meanwhile. A sync request does not end the wait; the deadline does, and so does a reconnect request.
  fake_->fail_always("connect", ProviderError::protocol("Unexpected answer"));
  schedule();
  EXPECT_EQ(next_state(), "connecting");
  EXPECT_EQ(next_state(), "error");
  clock_.wait_for_sleepers(1);
  fake_->clear_failures();
  schedule(false);
  // The time in which a supervisor that ended its wait would have built the next provider.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(factory_->created.load(), 1) << "a sync request ended the wait";
  clock_.advance(60s);
  auto seen = until("idle");
  EXPECT_EQ(seen.back(), "idle");
  EXPECT_EQ(factory_->created.load(), 2);

  fake_->fail_always("connect", ProviderError::protocol("Unexpected answer"));
  schedule(true);
  EXPECT_EQ(until("error").back(), "error");
  clock_.wait_for_sleepers(1);
  fake_->clear_failures();
  schedule(true);
  EXPECT_EQ(until("idle").back(), "idle");
  EXPECT_EQ(factory_->created.load(), 4);
}

TEST_F(SchedulerTest, AReconnectRequestStartsAFreshConnection) {
  store_password();
  schedule();
  until("idle");
  schedule(true);
  auto seen = until("idle");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "connecting"), seen.end());
  EXPECT_EQ(factory_->created.load(), 2);
}

// Removing an account stops its task first: while a pass is inside a step that cannot be cut short,
// stopping waits for the step to end.
TEST_F(SchedulerTest, StoppingAnAccountWaitsUntilItsPassHasLeftTheStepItIsIn) {
  HeldPass held;
  ASSERT_NO_FATAL_FAILURE(hold_a_pass_in_its_step(&held));
  auto scheduler = held.scheduler;

  std::atomic<bool> stopped = false, left_when_stopped = false;
  runtime_.spawn(stop_and_note(scheduler, account_id(), &held.left, &left_when_stopped, &stopped));
  // Nothing shows that the stop waits but the answer it does not give: the pause is the time in which a
  // stop that did not wait for the pass would have answered.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stopped.load()) << "stopping answered while the pass was still inside its step";
  held.release = true;
  held.release.notify_all();
  quillpost_test_support::wait_until([&] { return stopped.load(); }, 30s, 10ms);
  ASSERT_TRUE(stopped.load());
  EXPECT_TRUE(left_when_stopped.load());
  EXPECT_TRUE(scheduler->status_snapshot()->empty());
}

void SchedulerTest::hold_a_pass_in_its_step(HeldPass* held) {
  store_password();
  auto archive = fake_->add_folder("Archive", FolderRole::Archive);
  qc::support::RemoteMessage header;
  header.subject = "hello";
  auto message = fake_->add_message(archive, raw_message("hello"), header);
  schedule();
  until("idle");
  ASSERT_TRUE(scheduler_->forget_account(account_id()).has_value());

  // A change waits for the next pass.
  qs::FlagPayload payload;
  payload.messages = {message};
  payload.patch.seen = true;
  auto queued = qs::run_write_transaction(store(), [&](qs::Database& db, qs::PendingChanges&) {
    return qs::insert_local_op_json(db, account_, qc::model::LocalOpKind::SetFlags,
                                    qs::write_flag_payload(payload));
  });
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();

  SyncEnvironment held_env = env();
  held_env.step_hook = [held](std::string_view step) {
    if (step != "claimed") return;
    held->entered = true;
    held->release.wait(false);
    held->left = true;
  };
  held->scheduler = sched::SupervisedSyncScheduler::create(held_env, factory_);
  ASSERT_TRUE(held->scheduler->schedule_account_sync(store(), *services_, account_id(), false).has_value());
  quillpost_test_support::wait_until([&] { return held->entered.load(); }, 30s, 10ms);
  ASSERT_TRUE(held->entered.load()) << "the pass never claimed the change";
}

boost::asio::awaitable<void> stop_all_and_note(std::shared_ptr<sched::SupervisedSyncScheduler> scheduler,
                                               std::atomic<bool>* stopped) {
  co_await scheduler->stop_all();
  *stopped = true;
}

// The program closes while a body is on its way: the stop of all accounts answers once the body is stored,
// and no further body is asked for.
TEST_F(SchedulerTest, StoppingAllAccountsStoresTheBodyOnItsWayAndFetchesNoMore) {
  qs::mail_download::MailDownloadPolicy policy;
  policy.window = qc::model::SyncWindow::all();
  exec("INSERT INTO settings(key, value_json) VALUES('internal.mail_download.v1." + std::to_string(account_) +
       "', '" + qc::json::to_json_text(policy) + "')");
  qc::provider::CapabilitySet caps;
  caps.mail = true;
  fake_->set_capabilities(caps);
  const auto inbox = fake_->add_folder("Archive");
  for (int i = 0; i < 3; ++i) {
    qc::support::RemoteMessage header;
    header.subject = "m" + std::to_string(i);
    header.received_at = qc::DateTime{1'704'067'200 + 3600 * i, 0};
    fake_->add_message(inbox, raw_message(header.subject), header);
  }
  auto scheduler = scheduler_;
  std::atomic<bool> stopped = false;
  std::atomic<int> fetches = 0;
  fake_->set_fetch_hook([&] {
    if (++fetches != 2) return;
    runtime_.spawn(stop_all_and_note(scheduler, &stopped));
  });
  store_password();
  schedule();
  quillpost_test_support::wait_until([&] { return stopped.load(); }, 30s, 10ms);
  ASSERT_TRUE(stopped.load());
  EXPECT_EQ(text("SELECT coalesce(group_concat(subject, ','), '') FROM (SELECT subject FROM messages WHERE "
                 "account_id=?1 AND body_cached=1 ORDER BY received_at)"),
            "m1,m2");
  EXPECT_EQ(fake_->call_count("fetch_raw_message"), 2u);
}

// The program closes while a pass cannot leave the step it is in: closing waits for it 10 s at most.
TEST_F(SchedulerTest, StoppingAllAccountsWaitsTenSecondsAtMost) {
  HeldPass held;
  ASSERT_NO_FATAL_FAILURE(hold_a_pass_in_its_step(&held));
  std::atomic<bool> stopped = false;
  runtime_.spawn(stop_all_and_note(held.scheduler, &stopped));
  clock_.wait_for_sleepers(2);  // the closing's 10 s and the actor's byte-counter sampler
  clock_.advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());
  clock_.advance(1s);
  quillpost_test_support::wait_until([&] { return stopped.load(); }, 30s, 10ms);
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(held.left.load());
  held.release = true;
  held.release.notify_all();
  quillpost_test_support::wait_until([&] { return held.left.load(); }, 30s, 10ms);
}

}  // namespace
}  // namespace quillpost_sync::testing
