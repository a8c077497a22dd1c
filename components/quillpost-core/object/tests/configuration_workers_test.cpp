// The configuration exchange worker on an injected clock: its rhythm, how wake-ups are coalesced, how it
// stops, and two data directories whose workers exchange through one shared folder until they agree.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core_fixture.hpp"
#include "file_contents.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/configuration_exchange.hpp"
#include "quillpost_core/object/configuration_files.hpp"
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace {

using namespace quillpost_core;
using namespace std::chrono_literals;
using quillpost_contracts::support::AccountSettings;
using quillpost_core::testing::imap_settings;
using quillpost_core::testing::read_all;
using quillpost_core::testing::TempDir;
namespace qs = quillpost_store;
namespace qc = quillpost_store::configuration;

std::shared_ptr<ProviderFactory> providers() {
  return std::make_shared<quillpost_core::testing::ScriptedProviderFactory>(
      [](const AccountSettings& s, const quillpost_contracts::support::Credentials&) { return s; });
}

// What the test sees of a worker: the rounds it ran, a gate that holds the next round, and its end.
struct WorkerProbe {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int rounds = 0;
  bool hold = false;
  bool finished = false;
  bool real_rounds = false;
  quillpost_platform::Notify gate;

  void wait_until(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    changed.wait(lock, condition);
  }
  int count() {
    std::lock_guard lock(mutex);
    return rounds;
  }
  int starts() {
    std::lock_guard lock(mutex);
    return started;
  }
  void hold_next_round() {
    std::lock_guard lock(mutex);
    hold = true;
  }
};

boost::asio::awaitable<void> probed_round(Core core, std::shared_ptr<WorkerProbe> probe) {
  bool hold = false;
  bool real = false;
  {
    std::lock_guard lock(probe->mutex);
    ++probe->started;
    hold = std::exchange(probe->hold, false);
    real = probe->real_rounds;
  }
  probe->changed.notify_all();
  if (hold) (void)co_await probe->gate.notified();
  if (real) (void)co_await configuration::exchange_configuration_round(std::move(core));
  {
    std::lock_guard lock(probe->mutex);
    ++probe->rounds;
  }
  probe->changed.notify_all();
}

boost::asio::awaitable<void> probed_worker(Core core, quillpost_platform::CancellationToken stop,
                                           std::shared_ptr<WorkerProbe> probe) {
  configuration::ExchangeRound round = [probe](Core c) { return probed_round(std::move(c), probe); };
  co_await configuration::run_exchange_worker(std::move(core), 10s, std::move(stop), std::move(round));
  {
    std::lock_guard lock(probe->mutex);
    probe->finished = true;
  }
  probe->changed.notify_all();
}

// One device: a data directory, its core on a manual clock, and its exchange worker.
struct WorkerDevice {
  TempDir dir;
  std::shared_ptr<quillpost_platform::ManualClock> clock =
      std::make_shared<quillpost_platform::ManualClock>();
  std::optional<Core> core;
  std::shared_ptr<WorkerProbe> probe = std::make_shared<WorkerProbe>();
  quillpost_platform::CancellationToken stop;

  void open(quillpost_platform::Runtime& runtime, const std::filesystem::path& shared) {
    CoreOptions options;
    options.background_workers = true;
    options.clock = clock;
    auto opened = runtime.block_on(Core::open(&runtime, dir.path(), std::make_shared<MemoryCredentialStore>(),
                                              providers(), std::move(options)));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    core = std::move(*opened);
    ASSERT_TRUE(qc::set_configuration_exchange(core->store(), true, shared.string()).has_value());
    // The removal clean-up sleeps on the same clock; it is the one sleeper before the worker starts.
    clock->wait_for_sleepers(1);
  }
  void real_rounds() {
    std::lock_guard lock(probe->mutex);
    probe->real_rounds = true;
  }
  void start(quillpost_platform::Runtime& runtime) { runtime.spawn(probed_worker(*core, stop, probe)); }
  // Wakes the worker and waits until the round it causes has ended and the worker waits again.
  void round_now() {
    const int before = probe->count();
    configuration::wake_configuration_workers(*core);
    probe->wait_until([&] { return probe->rounds > before; });
    clock->wait_for_sleepers(2);
  }
  std::string text(const std::string& sql) {
    auto reader = qs::reader_connection(core->store());
    return qs::testing::raw_sql(reader->db()).query_value<std::string>(sql).value();
  }
};

class ConfigurationWorkers : public ::testing::Test {
 protected:
  ~ConfigurationWorkers() override {
    for (WorkerDevice* device : {&a, &b}) {
      device->stop.cancel();
      if (device->probe->starts() > 0) device->probe->wait_until([&] { return device->probe->finished; });
    }
  }
  quillpost_platform::Runtime runtime;
  TempDir shared;
  WorkerDevice a;
  WorkerDevice b;
};

TEST_F(ConfigurationWorkers, RoundsFollowThePeriodFromTheirEndAndWakeUpsCoalesce) {
  a.open(runtime, shared.path());
  auto& probe = *a.probe;
  probe.hold_next_round();
  a.start(runtime);
  // The first round starts without waiting; three wake-ups during it give exactly one more round.
  probe.wait_until([&] { return probe.started == 1; });
  for (int i = 0; i < 3; ++i) configuration::wake_configuration_workers(*a.core);
  probe.gate.notify_one();
  probe.wait_until([&] { return probe.rounds == 2; });
  a.clock->wait_for_sleepers(2);
  EXPECT_EQ(probe.count(), 2);

  // Nothing happens until the period is over, then one round.
  a.clock->advance(9s);
  EXPECT_EQ(probe.count(), 2);
  probe.hold_next_round();
  a.clock->advance(1s);
  probe.wait_until([&] { return probe.started == 3; });
  // The period counts from the end of a round: time spent in the round does not shorten the next wait.
  a.clock->advance(6s);
  probe.gate.notify_one();
  probe.wait_until([&] { return probe.rounds == 3; });
  a.clock->wait_for_sleepers(2);
  a.clock->advance(9s);
  EXPECT_EQ(probe.count(), 3);

  // A stopped worker ends at its wait and runs no further round.
  a.stop.cancel();
  probe.wait_until([&] { return probe.finished; });
  configuration::wake_configuration_workers(*a.core);
  a.clock->advance(1s);
  EXPECT_EQ(probe.count(), 3);
}

TEST_F(ConfigurationWorkers, WithoutBackgroundWorkersNothingStarts) {
  quillpost_core::testing::TempDir dir;
  auto opened = runtime.block_on(Core::open(&runtime, dir.path(), std::make_shared<MemoryCredentialStore>(),
                                            providers(), CoreOptions{}));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_FALSE(configuration::start_configuration_workers(*opened, runtime.executor()).has_value());
  configuration::wake_configuration_workers(*opened);
  EXPECT_EQ(qc::load_configuration_meta(opened->store()).value().state, "off");
  EXPECT_FALSE(std::filesystem::exists(shared.path() / "Quillpost"));
}

TEST_F(ConfigurationWorkers, TheStartedWorkersRunARoundAtOnce) {
  a.open(runtime, shared.path());
  auto workers = configuration::start_configuration_workers(*a.core, runtime.executor());
  ASSERT_TRUE(workers.has_value());
  // Both workers wait on the clock once the exchange worker's first round is over.
  a.clock->wait_for_sleepers(3);
  EXPECT_EQ(qc::load_configuration_meta(a.core->store()).value().state, "ready");
  EXPECT_TRUE(std::filesystem::exists(shared.path() / "Quillpost" / "Configuration-v1"));
  workers->exchange.cancel();
  workers->credential_retry.cancel();
  while (a.clock->sleeper_count() > 1) std::this_thread::yield();
}

TEST_F(ConfigurationWorkers, TwoDataDirectoriesConvergeThroughTheirWorkers) {
  for (WorkerDevice* device : {&a, &b}) {
    device->open(runtime, shared.path());
    device->real_rounds();
    device->start(runtime);
    device->probe->wait_until([&] { return device->probe->rounds == 1; });
    device->clock->wait_for_sleepers(2);
  }
  const std::string accounts =
      "SELECT coalesce(group_concat(email,','),'') FROM (SELECT email FROM accounts "
      "WHERE kind='imap' ORDER BY email)";
  const std::string records =
      "SELECT coalesce(group_concat(key||'='||value_json,char(10)),'') FROM (SELECT key,value_json FROM "
      "configuration_records ORDER BY key)";
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(qs::add_account(a.core->store(), imap_settings("a" + std::to_string(step) + "@example.test"),
                                std::nullopt));
    ASSERT_TRUE(qs::add_account(b.core->store(), imap_settings("b" + std::to_string(step) + "@example.test"),
                                std::nullopt));
    a.round_now();
    b.round_now();
    a.round_now();
    EXPECT_EQ(a.text(accounts), b.text(accounts));
    EXPECT_EQ(a.text(records), b.text(records));
  }
  EXPECT_EQ(
      a.text(accounts),
      "a0@example.test,a1@example.test,a2@example.test,b0@example.test,b1@example.test,b2@example.test");

  // Stopping a worker in the middle of a round lets the round finish: every file in the folder is whole
  // (named by the digest of its bytes), no staging file is left, and the other device reads them all.
  ASSERT_TRUE(qs::add_account(a.core->store(), imap_settings("last@example.test"), std::nullopt));
  a.probe->hold_next_round();
  const int started = a.probe->starts();
  configuration::wake_configuration_workers(*a.core);
  a.probe->wait_until([&] { return a.probe->started > started; });
  a.stop.cancel();
  a.probe->gate.notify_one();
  a.probe->wait_until([&] { return a.probe->finished; });
  const auto folder = shared.path() / "Quillpost" / "Configuration-v1";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    ASSERT_TRUE(configuration::files::is_configuration_file_name(name)) << name;
    EXPECT_EQ(name.substr(37, 64),
              quillpost_contracts::identity::fingerprint_to_hex(
                  quillpost_contracts::identity::fingerprint_of(read_all(entry.path()))));
  }
  b.round_now();
  EXPECT_EQ(b.text("SELECT state FROM configuration_meta"), "ready");
  EXPECT_EQ(a.text(accounts), b.text(accounts));
  EXPECT_EQ(a.text(records), b.text(records));
}

}  // namespace
