// Kill trial of the first synchronisation of a CalDAV account against a private Radicale: the calendar
// holds many appointments that another client wrote; a child process runs sync passes of the account over
// the trial's store and is killed with SIGKILL at random moments, then started again, until a pass ends
// by itself. Afterwards the store holds every appointment of the server exactly once, and a further pass
// changes nothing.
//
// CTest runs it small (200 appointments, 5 kills); the full trial (2,000 appointments, 25 kills) is added
// with -DQP_LONG_TRIALS=ON under the label "long". Environment:
//   QP_KILL_TRIAL_EVENTS  appointments on the server (default 200)
//   QP_KILL_TRIAL_KILLS   kills before the child may run to its end (default 5; fewer when a pass ends first)
//   QP_KILL_TRIAL_MAX_MS  longest time a child runs before it is killed (default: three quarters of the time
//                         an unkilled child takes here, at most 1500 ms)
//   QP_KILL_TRIAL_SEED    seed of the kill moments (default: random, printed)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/watch.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_pass.hpp"
#include "quillpost_test_support/kill_trial.hpp"
#include "quillpost_test_support/radicale.hpp"

namespace {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using quillpost_test_support::radicale::Radicale;

using quillpost_test_support::env_number;

std::string event_text(int n) {
  const std::string uid = "trial-" + std::to_string(n) + "@example.test";
  const int day = 1 + n % 28;
  const std::string date = "202603" + std::string(day < 10 ? "0" : "") + std::to_string(day);
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + date + "T090000Z\r\nDTEND:" + date +
         "T100000Z\r\nSUMMARY:Appointment " + std::to_string(n) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

qc::support::AccountSettings settings_for(const std::string& caldav_url) {
  qc::support::AccountSettings settings;
  settings.kind = qc::model::AccountKind::CalDav;
  settings.email = "alice@example.test";
  settings.display_name = "Alice";
  settings.colour = "#112233";
  settings.endpoints[std::string(qc::support::kEndpointCaldavUrl)] = caldav_url;
  return settings;
}

// One child: opens the trial's store, connects and runs passes until one ends without a failure.
int run_child(const std::string& dir, std::int64_t account, const std::string& caldav_url) {
  auto opened = qs::open_store(dir);
  if (!opened) return 2;
  qs::Store store = std::move(*opened);
  quillpost_platform::Runtime rt;
  auto provider = std::make_shared<quillpost_dav::CalDavProvider>(qc::identity::LocalId::from_row(account));
  // Radicale may still be busy with the requests of the child killed before: connecting is tried again.
  bool connected = false;
  for (int attempt = 0; attempt < 10 && !connected; ++attempt) {
    auto probe = rt.block_on(
        provider->connect(qc::support::Credentials::password("alice", "secret"), settings_for(caldav_url)));
    connected = probe.has_value();
    if (!connected) {
      std::fprintf(stderr, "connect: %s\n", probe.error().display_text().c_str());
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  if (!connected) return 3;
  quillpost_platform::ManualClock clock;
  quillpost_sync::SyncEnvironment env{rt.executor(), &rt.blocking_pool(), &clock, {}};
  auto channel = quillpost_platform::watch_channel<quillpost_sync::actor::SyncStatus>(
      quillpost_sync::actor::SyncStatus{});
  for (int attempt = 0; attempt < 20; ++attempt) {
    quillpost_sync::PassCells cells;
    cells.has_mail = false;
    auto done =
        rt.block_on(quillpost_sync::run_sync_pass(env, store, provider, account, &cells, &channel.first));
    if (done && !cells.calendar_warning) return 0;
    std::fprintf(stderr, "pass: %s\n",
                 done ? cells.calendar_warning->c_str()
                      : quillpost_sync::actor::describe_sync_error(done.error()).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 4;
}

class CalDavKillTrial : public ::testing::Test {
 protected:
  // The child trusts the parent's test authority, which issued Radicale's certificate.
  static void SetUpTestSuite() {
    if (std::getenv("QP_KILL_TRIAL_CHILD") == nullptr)
      quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
  }
};

// The child, started by the trial only.
TEST_F(CalDavKillTrial, Child) {
  const char* spec = std::getenv("QP_KILL_TRIAL_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "started by the trial only";
  std::istringstream in(spec);
  std::string dir, url;
  std::int64_t account = 0;
  in >> dir >> account >> url;
  // Exits at once: gtest's own ending would run after the kill moments are drawn for a whole pass.
  std::fflush(nullptr);
  _exit(run_child(dir, account, url));
}

TEST_F(CalDavKillTrial, FirstSyncOfAFullCalendar) {
  const std::uint64_t events = env_number("QP_KILL_TRIAL_EVENTS", 200);
  const std::uint64_t kills = env_number("QP_KILL_TRIAL_KILLS", 5);
  const std::uint64_t seed = env_number("QP_KILL_TRIAL_SEED", std::random_device{}());
  std::cout << "seed " << seed << ", " << events << " appointments, " << kills << " kills" << std::endl;
  std::mt19937_64 rng(seed);

  Radicale server;
  ASSERT_TRUE(server.running()) << "Radicale did not start (scripts/install-deps test installs it)";
  // Another client's appointments, written into Radicale's file store (it reads external changes).
  std::map<std::string, std::string> expected;
  for (std::uint64_t n = 0; n < events; ++n) {
    const std::string text = event_text(static_cast<int>(n));
    const std::string uid = "trial-" + std::to_string(n) + "@example.test";
    quillpost_test_support::radicale::write_file(server.collection_dir("work") / (uid + ".ics"), text);
    expected[uid] = text;
  }

  // A new store with the account, and the child's description of it.
  const auto new_store = [&server](std::string& dir, std::int64_t& account) {
    char pattern[] = "/tmp/qp-caldav-kill-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto opened = qs::open_store(dir);
    ASSERT_TRUE(opened.has_value());
    auto added = qs::add_account(*opened, settings_for(server.url("/")), std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    account = added->id.value();
  };
  // The child that syncs the account of a store made by new_store.
  const auto child_for = [&server](const std::string& dir, std::int64_t account) {
    return quillpost_test_support::KillTrialChild{
        "caldav_kill_trial", "CalDavKillTrial.Child",
        dir + " " + std::to_string(account) + " " + server.url("/")};
  };
  // The kill moments fall within the time one child takes here to sync the whole calendar unkilled, timed on
  // stores of their own that are thrown away; the second such child is the one timed, since Radicale's first
  // reading of the collection costs it about twice what later ones do. Drawn up to a fixed 1.5 s, most
  // moments came after the children's end, and a quick run killed nothing.
  std::uint64_t max_ms = env_number("QP_KILL_TRIAL_MAX_MS", 0);
  if (max_ms == 0) {
    std::chrono::milliseconds whole_ms{0};
    for (int round = 0; round < 2; ++round) {
      std::string scratch;
      std::int64_t scratch_account = 0;
      ASSERT_NO_FATAL_FAILURE(new_store(scratch, scratch_account));
      const auto timed = std::chrono::steady_clock::now();
      quillpost_test_support::run_killed_children(child_for(scratch, scratch_account), 0, rng);
      whole_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - timed);
      std::error_code ignored;
      std::filesystem::remove_all(scratch, ignored);
    }
    max_ms = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(whole_ms.count()) * 3 / 4, 50, 1500);
    std::cout << "an unkilled child took " << whole_ms.count() << " ms: kills within " << max_ms << " ms"
              << std::endl;
  }

  // Where the machine's load changes, a child can still end before the first moment: the trial then starts
  // again on a new store with the moments drawn within half the time, so that it kills (at 50 ms a child is
  // still starting).
  std::string dir;
  std::int64_t account = 0;
  int killed = 0;
  for (;;) {
    ASSERT_NO_FATAL_FAILURE(new_store(dir, account));
    const auto started = std::chrono::steady_clock::now();
    killed = quillpost_test_support::run_killed_children(child_for(dir, account), kills, rng, max_ms);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "killed " << killed << " times"
              << (static_cast<std::uint64_t>(killed) < kills ? " (ended early)" : "") << ", " << seconds
              << " s" << std::endl;
    if (killed > 0 || max_ms <= 50) break;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    max_ms = std::max<std::uint64_t>(50, max_ms / 2);
    std::cout << "again, kills within " << max_ms << " ms" << std::endl;
  }
  EXPECT_GT(killed, 0);

  auto reopened = qs::open_store(dir);
  ASSERT_TRUE(reopened.has_value());
  std::optional<qs::Store> opened(std::move(*reopened));
  std::map<std::string, int> copies;
  {
    auto reader = qs::reader_connection(*opened);
    ASSERT_TRUE(reader.has_value());
    auto stmt = quillpost_store::testing::raw_sql(reader->db())
                    .prepare(
                        "SELECT e.uid FROM events e JOIN calendars c ON c.id=e.calendar_id "
                        "WHERE c.account_id=?1 AND c.remote_id LIKE '%/alice/work/'");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_all(account).has_value());
    for (;;) {
      auto row = stmt->step();
      ASSERT_TRUE(row.has_value());
      if (!*row) break;
      auto uid = stmt->get<std::string>(0);
      ASSERT_TRUE(uid.has_value());
      ++copies[*uid];
    }
  }
  std::uint64_t once = 0;
  for (const auto& [uid, text] : expected) {
    auto found = copies.find(uid);
    if (found == copies.end()) {
      ADD_FAILURE() << uid << " was lost";
      continue;
    }
    EXPECT_EQ(found->second, 1) << uid << " is stored " << found->second << " times";
    once += found->second == 1;
  }
  EXPECT_EQ(copies.size(), expected.size());
  std::cout << once << " of " << expected.size() << " appointments stored once" << std::endl;

  // A further pass, not killed, finds nothing new.
  EXPECT_EQ(quillpost_test_support::run_killed_children(child_for(dir, account), 0, rng), 0);
  {
    auto reader = qs::reader_connection(*opened);
    ASSERT_TRUE(reader.has_value());
    auto count =
        quillpost_store::testing::raw_sql(reader->db())
            .query_value<std::int64_t>(
                "SELECT count(*) FROM events e JOIN calendars c ON c.id=e.calendar_id WHERE c.account_id=?1",
                account);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(static_cast<std::uint64_t>(*count), expected.size());
  }
  opened.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
