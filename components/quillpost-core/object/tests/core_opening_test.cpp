// Opening the Core over fresh and migrated stores, listings and the storage task pattern.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_core/object/configuration_settings.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/account_store.hpp"

namespace {

using quillpost_core::testing::imap_settings;
using namespace quillpost_core;
using quillpost_contracts::model::AccountKind;
using quillpost_core::testing::CoreFixture;

using CoreOpening = CoreFixture;

TEST_F(CoreOpening, FreshStoreGetsLocalFoldersDesktopBudgetAndFirstSync) {
  open_or_fail();
  auto accounts = run(list_accounts(core()));
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->front().kind, AccountKind::Local);
  EXPECT_EQ(accounts->front().id, core().local_folders());
  EXPECT_EQ(query_int("SELECT count(*) FROM desktop_content_policy"), 1);
  // Local Folders is never handed to the scheduler.
  EXPECT_TRUE(scheduler->requests().empty());
  auto folders = run(list_folders(core(), core().local_folders()));
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->size(), 6u);
  EXPECT_EQ(folders->front().name, "Inbox");
}

TEST_F(CoreOpening, LocalFoldersReportsWhatItsProviderOffersAlsoInAnOlderStore) {
  auto local_capabilities = [this]() {
    auto accounts = run(list_accounts(core()));
    EXPECT_TRUE(accounts);
    return accounts ? accounts->back().capabilities : quillpost_contracts::provider::CapabilitySet{};
  };
  open_or_fail();
  auto fresh = local_capabilities();
  EXPECT_TRUE(fresh.mail && fresh.mail_import && fresh.calendar && fresh.calendar_ical_native &&
              fresh.contacts);
  EXPECT_FALSE(fresh.tasks || fresh.scheduling || fresh.freebusy || fresh.directory_search ||
               fresh.mail_push || fresh.server_search);

  // A store whose Local Folders row was made with an empty set (or none) gets the set on the next open.
  for (const char* stored : {"'{}'", "NULL"}) {
    SCOPED_TRACE(stored);
    core_.reset();
    exec_sql(std::string("UPDATE accounts SET capabilities_json=") + stored + " WHERE kind='local'");
    open_or_fail();
    EXPECT_EQ(local_capabilities(), fresh);
    EXPECT_EQ(query_int("SELECT count(*) FROM accounts"), 1);
  }
}

TEST_F(CoreOpening, ReopeningKeepsBudgetAndSchedulesServerAccounts) {
  open_or_fail();
  auto added = quillpost_store::add_account(core().store(), imap_settings("a@example.test"), std::nullopt);
  ASSERT_TRUE(added);
  core_.reset();
  exec_sql("UPDATE desktop_content_policy SET mail_cache_bytes=777 WHERE id=1");
  scheduler->clear();
  open_or_fail();
  EXPECT_EQ(query_int("SELECT mail_cache_bytes FROM desktop_content_policy WHERE id=1"), 777);
  ASSERT_EQ(scheduler->requests().size(), 1u);
  EXPECT_EQ(scheduler->requests()[0], (scheduler::RecordingSyncScheduler::Request{added->id.value(), false}));
}

TEST_F(CoreOpening, MigratedStoreHasItsSharedExchangeSwitchedOffAndFolderCleared) {
  open_or_fail();
  core_.reset();
  exec_sql("UPDATE configuration_meta SET enabled=1,directory='/tmp/shared',state='waiting' WHERE id=1");
  open_or_fail();
  EXPECT_EQ(query_int("SELECT enabled FROM configuration_meta WHERE id=1"), 0);
  EXPECT_EQ(query_int("SELECT directory IS NULL FROM configuration_meta WHERE id=1"), 1);
}

// Under the device policy the store gets the device budget and no desktop one; the first start with
// background workers switches the shared-configuration exchange on, and later starts only read the mark.
TEST_F(CoreOpening, TheMobileOpeningCreatesTheDevicePolicyAndSwitchesTheExchangeOnOnce) {
  const auto open_mobile = [this](bool workers) {
    core_.reset();
    CoreOptions options;
    options.mobile = true;
    options.background_workers = workers;
    return open_core(std::move(options));
  };
  const auto exchange_is = [this](int enabled, const char* state) {
    return query_int("SELECT enabled=" + std::to_string(enabled) + " AND directory IS NULL AND state='" +
                     state + "' FROM configuration_meta");
  };
  const std::string marked =
      "SELECT value_json='true' FROM settings WHERE key='internal.mobile.cloud_initialized'";

  auto first = open_mobile(true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(query_int("SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1"), 1'073'741'824);
  EXPECT_EQ(query_int("SELECT count(*) FROM desktop_content_policy"), 0);
  EXPECT_EQ(exchange_is(1, "waiting"), 1);
  EXPECT_EQ(query_int(marked), 1);

  // The mark stands: switched off meanwhile, the exchange stays off.
  exec_sql("UPDATE configuration_meta SET enabled=0,state='off'");
  ASSERT_TRUE(open_mobile(true));
  EXPECT_EQ(exchange_is(0, "off"), 1);
  exec_sql("UPDATE settings SET value_json='not json' WHERE key='internal.mobile.cloud_initialized'");
  auto unreadable = open_mobile(true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Local storage operation failed");

  // Without background workers the exchange is switched off and nothing is marked.
  exec_sql(
      "DELETE FROM settings WHERE key='internal.mobile.cloud_initialized';"
      "UPDATE configuration_meta SET enabled=1,directory='/tmp/shared',state='waiting'");
  ASSERT_TRUE(open_mobile(false));
  EXPECT_EQ(query_int("SELECT enabled FROM configuration_meta"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key='internal.mobile.cloud_initialized'"), 0);

  // The desktop opening of a store under the device policy leaves it so.
  core_.reset();
  open_or_fail();
  EXPECT_EQ(query_int("SELECT count(*) FROM desktop_content_policy"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM mobile_device_policy"), 1);

  // Marking twice leaves one row holding true.
  ASSERT_TRUE(mark_cloud_initialized(core().store()));
  ASSERT_TRUE(mark_cloud_initialized(core().store()));
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key='internal.mobile.cloud_initialized'"), 1);
  EXPECT_EQ(query_int(marked), 1);
}

TEST_F(CoreOpening, SendReplayFloorIsNextOperationOrOldestQueuedSend) {
  open_or_fail();
  const auto floor = core().send_replay_floor();
  EXPECT_EQ(query_int("SELECT value_json FROM settings WHERE key='internal.operation_sequence'") + 1, floor);
  core_.reset();
  // Sends left queued (one in flight, one pending) by an earlier run: the floor is the oldest of them. The
  // kind column holds the kind's JSON string; a bare "Send" is no send.
  exec_sql(
      "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES "
      "(40,1,'\"Send\"','{}','done',0),(41,1,'\"Send\"','{}','inflight',0),(42,1,'\"Send\"','{}','pending',0)"
      ","
      "(39,1,'Send','{}','pending',0)");
  open_or_fail();
  EXPECT_EQ(core().send_replay_floor(), 41);
}

TEST_F(CoreOpening, AFirstSyncThatFailsFailsTheOpening) {
  open_or_fail();
  ASSERT_TRUE(quillpost_store::add_account(core().store(), imap_settings("a@example.test"), std::nullopt));
  core_.reset();
  scheduler->fail_next_schedules(1);
  auto opened = open_core();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (CoreError{"Protocol", "Sync scheduler unavailable", false}));
}

TEST_F(CoreOpening, StorageTaskThatThrowsReportsStoppedWorkerAndNextTaskWorks) {
  open_or_fail();
  auto failed = run(run_storage_task(
      core(), [](const quillpost_store::Store&) -> std::expected<int, quillpost_store::StoreError> {
        throw std::runtime_error("secret detail");
      }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (CoreError{"Protocol", "Storage worker stopped", false}));
  auto ok = run(run_storage_task(
      core(), [](const quillpost_store::Store&) -> std::expected<int, quillpost_store::StoreError> {
        EXPECT_TRUE(quillpost_platform::BlockingPool::on_pool_thread());
        return 7;
      }));
  EXPECT_EQ(ok, 7);
}

// The scheduler is built over the opening's provider factory, and is the one the first synchronisation
// hands the accounts to. The desktop program's way to open (with the defaults) builds it the same way.
TEST_F(CoreOpening, TheSchedulerIsBuiltOverTheProvidersOfTheOpening) {
  open_or_fail();
  ASSERT_TRUE(quillpost_store::add_account(core().store(), imap_settings("a@example.test"), std::nullopt));
  core_.reset();
  for (const bool with_defaults : {false, true}) {
    SCOPED_TRACE(with_defaults ? "open_with_defaults" : "open");
    auto built = std::make_shared<scheduler::RecordingSyncScheduler>();
    std::vector<std::shared_ptr<ProviderFactory>> given;
    auto build = [&](std::shared_ptr<ProviderFactory> factory) -> std::shared_ptr<scheduler::SyncScheduler> {
      given.push_back(std::move(factory));
      return built;
    };
    std::expected<Core, CoreError> opened = std::unexpected(CoreError{});
    if (with_defaults) {
      opened = run(Core::open_with_defaults(
          &runtime, dir.path(), providers,
          ProgramParts{
              .build_scheduler = build, .account_services = account_services, .image_transport = nullptr}));
    } else {
      CoreOptions options;
      options.build_scheduler = build;
      opened = run(Core::open(&runtime, dir.path(), keychain, providers, std::move(options)));
    }
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given.front(), providers);
    EXPECT_EQ(&opened->scheduler(), built.get());
    EXPECT_EQ(built->requests().size(), 1u) << "the first synchronisation";
    EXPECT_TRUE(scheduler->requests().empty());
    EXPECT_TRUE(opened->standard_instance());
    EXPECT_FALSE(opened->background_workers());
    EXPECT_EQ(static_cast<bool>(opened->job_spawner()), with_defaults);
  }
}

TEST_F(CoreOpening, CopiesShareEveryHandle) {
  open_or_fail();
  Core copy = core().clone();
  copy.set_lifecycle_running(false);
  EXPECT_FALSE(core().lifecycle_running());
  EXPECT_EQ(&copy.scheduler(), &core().scheduler());
  EXPECT_EQ(&copy.lifecycle_lock(), &core().lifecycle_lock());
}

}  // namespace
