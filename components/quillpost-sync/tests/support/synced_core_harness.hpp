// A core over a throw-away data directory whose own scheduler synchronises its accounts, for the tests
// that drive the program's services against the real test servers: accounts are added the way the
// desktop adds them, and a test waits for one synchronisation pass by the scheduler's published status.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core_fixture.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::testing {

class SyncedCoreHarness : public quillpost_core::testing::CoreFixture {
 protected:
  void open_with(std::shared_ptr<quillpost_core::DefaultProviderFactory> providers) {
    sync_ =
        quillpost_core::scheduler::SupervisedSyncScheduler::create(SyncEnvironment::of(runtime), providers);
    rx_.emplace(sync_->subscribe_sync_status());
    quillpost_core::CoreOptions options;
    options.scheduler = sync_;
    auto opened = runtime.block_on(
        quillpost_core::Core::open(&runtime, dir.path(), keychain, std::move(providers), std::move(options)));
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
  }

  void TearDown() override {
    core_.reset();
    sync_.reset();
  }

  /// Adds the account the way the desktop's add route does; answers its id.
  std::int64_t add(const quillpost_contracts::support::AccountSettings& settings,
                   const quillpost_contracts::support::Credentials& credentials) {
    auto confirmed = run(quillpost_core::scheduler::verify_account_connection(core(), settings, credentials));
    EXPECT_TRUE(confirmed) << confirmed.error().message;
    if (!confirmed) return 0;
    auto added = run(quillpost_core::accounts::save_new_account(core().services(), *confirmed, credentials));
    EXPECT_TRUE(added) << added.error().message;
    return added ? added->id.value() : 0;
  }

  /// Adds alice's calendar account on the test Radicale at `url` (user "alice", password "secret").
  std::int64_t add_radicale_account(const std::string& url) {
    quillpost_contracts::support::AccountSettings settings;
    settings.kind = quillpost_contracts::model::AccountKind::CalDav;
    settings.email = "alice@example.test";
    settings.display_name = "Alice";
    settings.colour = "#112233";
    settings.endpoints[std::string(quillpost_contracts::support::kEndpointCaldavUrl)] = url;
    return add(settings, quillpost_contracts::support::Credentials::password("alice", "secret"));
  }

  /// One synchronisation pass of the account that starts after this call, to its resting status.
  void sync_and_wait(std::int64_t account) {
    for (;;) {
      auto old = rx_->try_recv();
      if (!old && old.error().kind != quillpost_platform::RecvError::Kind::Lagged) break;
    }
    auto requested =
        run(quillpost_core::request_sync(core(), quillpost_contracts::identity::LocalId::from_row(account)));
    ASSERT_TRUE(requested) << requested.error().message;
    wait_for("syncing");
    wait_for("idle");
  }

  void wait_for(const std::string& state) {
    std::string last = "none";
    for (;;) {
      auto got = runtime.block_on(quillpost_platform::with_timeout(
          quillpost_platform::SystemClock::instance(), std::chrono::seconds(120), receive(&*rx_)));
      if (!got) break;
      if (!*got) {
        if (got->error().kind == quillpost_platform::RecvError::Kind::Lagged) continue;
        break;
      }
      last = std::string(actor::state_name((*got)->state));
      if (last == state) return;
    }
    FAIL() << "status " << state << " did not arrive; last: " << last;
  }

  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> sync_;
  std::optional<quillpost_platform::BroadcastReceiver<actor::SyncStatus>> rx_;

 private:
  static boost::asio::awaitable<std::expected<actor::SyncStatus, quillpost_platform::RecvError>> receive(
      quillpost_platform::BroadcastReceiver<actor::SyncStatus>* rx) {
    co_return co_await rx->recv();
  }
};

}  // namespace quillpost_sync::testing
