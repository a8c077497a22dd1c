// Kill trial of mail moves against the real Dovecot of tests/servers: messages are moved from one IMAP
// account into a second IMAP account (or into Local Folders, or into Local Folders and from there back
// into the second IMAP account) by a child process that is killed with SIGKILL at random moments and
// started again until the jobs finish. Afterwards every message must be at the destination exactly once,
// byte for byte, and gone from the source.
//
// CTest runs the Local Folders trial small (100 messages, 5 kills); the full trials take minutes and are
// run by hand or with the "long" label. Environment:
//   QP_KILL_TRIAL_MESSAGES  messages per trial (default 200; the jobs hold at most 256 each)
//   QP_KILL_TRIAL_KILLS     kills per trial before the child may run to its end (default 50; fewer when the
//                           jobs end first)
//   QP_KILL_TRIAL_MAX_MS    longest time a child runs before it is killed (default 1500)
//   QP_KILL_TRIAL_SEED      seed of the kill moments (default: random, printed)

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imap_transfer_support.hpp"
#include "mail_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_test_support/kill_trial.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JobState;
using quillpost_contracts::support::Credentials;

using quillpost_test_support::env_number;

class KillTrial : public MailFixture {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }
  void SetUp() override {}  // each test opens its own Core

  /// The digests of the bodies stored for the messages of a store folder, counted.
  std::map<Fingerprint, int> stored_digests(std::int64_t folder) {
    std::map<Fingerprint, int> seen;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir.path() / "quillpost.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT blob_hash FROM messages WHERE folder_id=?1", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, folder);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Fingerprint f;
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
      if (bytes != nullptr && sqlite3_column_bytes(stmt, 0) == 32)
        std::copy(bytes, bytes + 32, f.bytes.begin());
      ++seen[f];
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return seen;
  }

  /// The ids of the messages of a store folder, ascending.
  std::vector<std::int64_t> message_ids(std::int64_t folder) {
    std::vector<std::int64_t> ids;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir.path() / "quillpost.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db, "SELECT id FROM messages WHERE folder_id=?1 ORDER BY id", -1, &stmt, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, folder);
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ids;
  }

  std::shared_ptr<quillpost_imap::ImapProvider> connect(std::int64_t account, const std::string& user) {
    auto server = std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(account));
    auto probe = run(server->connect(Credentials::password(user + "@example.test", user + "-secret"),
                                     quillpost_test_support::test_account_settings(env_, user)));
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().display_text());
    return server;
  }

  /// Lists the server's folders into the store; answers the store ids by server id.
  std::map<std::string, std::int64_t> apply_folders(std::int64_t account,
                                                    quillpost_imap::ImapProvider& server) {
    std::map<std::string, std::int64_t> ids;
    auto listed = run(server.list_folders());
    EXPECT_TRUE(listed);
    if (!listed) return ids;
    auto applied = quillpost_store::remote::apply_server_folders(core().store(), account, *listed);
    EXPECT_TRUE(applied);
    if (!applied) return ids;
    for (const auto& folder : *applied) {
      ids[folder.remote.remote_id] = folder.id.value();
      folder_remote_[folder.id.value()] = folder.remote.remote_id;
    }
    return ids;
  }

  /// The digests of every message in a server folder, counted.
  std::map<Fingerprint, int> digests_on(quillpost_imap::ImapProvider& server, std::int64_t account,
                                        const std::string& folder) {
    std::map<Fingerprint, int> seen;
    quillpost_contracts::support::SearchQuery query;
    query.folders = {folder};
    query.limit = 100000;
    auto found = run(server.search(query));
    EXPECT_TRUE(found) << (found ? "" : found.error().display_text());
    if (!found) return seen;
    for (const auto& ref : *found) {
      auto raw =
          run(server.fetch_raw_message(RemoteRef{LocalId::from_row(account), ref.remote_id, std::nullopt}));
      EXPECT_TRUE(raw);
      if (raw) ++seen[quillpost_contracts::identity::fingerprint_of(**raw)];
    }
    return seen;
  }

  enum class Route { IntoImap, IntoLocalFolders, ThroughLocalFolders };
  void trial(Route route);

  /// Starts moves of `ids` into `target`, at most 256 messages a job; answers the job ids, space-separated.
  std::string start_moves(const std::vector<LocalId>& ids, std::int64_t target) {
    std::string jobs;
    for (std::size_t first = 0; first < ids.size(); first += 256) {
      std::vector<LocalId> chunk(
          ids.begin() + static_cast<std::ptrdiff_t>(first),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + 256)));
      auto job = run(transfers::start_message_transfer(core(), chunk, LocalId::from_row(target), true));
      EXPECT_TRUE(job) << job.error().message;
      if (job) jobs += std::to_string(job->id.value()) + " ";
    }
    return jobs;
  }

  /// Runs the jobs in killed children; then every job must be done with no item left holding its stage.
  void run_killed(const std::string& accounts, const std::string& jobs, std::uint64_t kills,
                  std::mt19937_64& rng, const CoreOptions& options) {
    core_.reset();  // the children own the store from here
    const int killed = quillpost_test_support::run_killed_children(
        {"transfer_kill_trial", "KillTrial.Child", dir.path().string() + " " + accounts + jobs}, kills, rng);
    // The jobs may end before the last planned kill when the moments drawn are late; the count says how
    // many interruptions this leg survived.
    std::cout << "killed " << killed << " times"
              << (static_cast<std::uint64_t>(killed) < kills ? " (ended early)" : "") << std::endl;
    EXPECT_GT(killed, 0);
    auto opened = open_core(options);
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
    std::istringstream in(jobs);
    std::int64_t job = 0;
    while (in >> job) {
      auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job);
      ASSERT_TRUE(journal);
      EXPECT_EQ(journal->job.state, JobState::Done) << journal->job.error.value_or("");
      for (const auto& item : journal->items) {
        EXPECT_EQ(item.state, "done") << "seq " << item.seq << ": " << item.last_error.value_or("");
        EXPECT_FALSE(item.fingerprint) << "seq " << item.seq;
      }
    }
    EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE in_flight_job_id IS NOT NULL"), 0);
  }

  static inline std::map<std::string, std::string> env_;
};

// The child: opens the store of the parent and runs the listed jobs to their end.
TEST_F(KillTrial, Child) {
  const char* spec = std::getenv("QP_KILL_TRIAL_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "started by the trial only";
  std::istringstream in(spec);
  std::string path;
  std::int64_t alice = 0, bob = 0;
  in >> path >> alice >> bob;
  CoreOptions options;
  options.scheduler = scheduler;
  options.spawn_job = [](const Core&, LocalId) {};
  auto opened = runtime.block_on(Core::open(&runtime, path, keychain, providers, std::move(options)));
  ASSERT_TRUE(opened) << opened.error().message;
  core_.emplace(std::move(*opened));
  scheduler->set_session(LocalId::from_row(alice), connect(alice, "alice"));
  scheduler->set_session(LocalId::from_row(bob), connect(bob, "bob"));
  std::int64_t job = 0;
  while (in >> job) {
    for (int round = 0; round < 50; ++round) {
      auto ran = run(transfers::run_message_transfer(core(), LocalId::from_row(job)));
      ASSERT_TRUE(ran) << ran.error().message;
      auto stored = quillpost_store::transfers::get_job(core().store(), job);
      ASSERT_TRUE(stored);
      if (stored->state == JobState::Done) break;
      // A pause for an unreachable account is resumed by the next run.
      ASSERT_EQ(stored->state, JobState::Paused) << stored->error.value_or("");
    }
  }
}

void KillTrial::trial(Route route) {
  ASSERT_FALSE(env_.empty()) << "mail servers not running (tests/servers/mailservers.sh)";
  std::uint64_t seed = env_number("QP_KILL_TRIAL_SEED", std::random_device{}());
  std::mt19937_64 rng(seed);
  std::cout << "seed " << seed << std::endl;
  const std::uint64_t messages = env_number("QP_KILL_TRIAL_MESSAGES", 200);
  const std::uint64_t kills = env_number("QP_KILL_TRIAL_KILLS", 50);

  CoreOptions options;
  options.spawn_job = [](const Core&, LocalId) {};
  auto opened = open_core(options);
  ASSERT_TRUE(opened) << opened.error().message;
  core_.emplace(std::move(*opened));
  const std::int64_t alice = add_account("alice@example.test", AccountKind::Imap);
  const std::int64_t bob = add_account("bob@example.test", AccountKind::Imap);
  auto alice_server = connect(alice, "alice");
  auto bob_server = connect(bob, "bob");
  const std::string from_name = unique("KillFrom");
  const std::string to_name = unique("KillTo");
  auto from_folder = run(alice_server->create_folder(std::nullopt, from_name));
  ASSERT_TRUE(from_folder) << from_folder.error().display_text();
  auto to_folder = run(bob_server->create_folder(std::nullopt, to_name));
  ASSERT_TRUE(to_folder) << to_folder.error().display_text();
  auto alice_folders = apply_folders(alice, *alice_server);
  auto bob_folders = apply_folders(bob, *bob_server);
  const std::int64_t source = alice_folders.at(from_folder->remote.remote_id);
  const std::int64_t imap_target = bob_folders.at(to_folder->remote.remote_id);
  const std::int64_t local_folder = route == Route::IntoImap ? 0 : add_local_folder(to_name);

  // The messages, on Alice's server and in the store; half of them with their body cached.
  std::map<Fingerprint, int> originals;
  std::vector<LocalId> ids;
  for (std::uint64_t i = 0; i < messages; ++i) {
    MailSpec spec;
    spec.subject = "Kill trial " + std::to_string(i);
    spec.message_id = unique("kill") + "." + std::to_string(i) + "@example.test";
    const std::string raw = crlf(build_mail(spec));
    quillpost_contracts::support::MessageImport import;
    import.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
    import.raw = std::make_shared<const std::string>(raw);
    import.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
    auto stored = run(alice_server->import_message(from_folder->remote, import));
    ASSERT_TRUE(stored) << stored.error().display_text();
    ++originals[import.fingerprint];
    ids.push_back(LocalId::from_row(add_message(alice, source, stored->remote().remote_id, raw,
                                                1'765'000'000 + static_cast<std::int64_t>(i), i % 2 == 0)));
  }
  const std::string accounts = std::to_string(alice) + " " + std::to_string(bob) + " ";
  run_killed(accounts, start_moves(ids, route == Route::IntoImap ? imap_target : local_folder), kills, rng,
             options);
  EXPECT_TRUE(digests_on(*alice_server, alice, from_folder->remote.remote_id).empty());
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(source)), 0);
  if (route == Route::IntoImap) {
    EXPECT_EQ(digests_on(*bob_server, bob, to_folder->remote.remote_id), originals);
    return;
  }
  // Every message exactly once in Local Folders; a Local Folders row's blob address is the digest of the
  // bytes it stores.
  EXPECT_EQ(stored_digests(local_folder), originals);
  if (route == Route::IntoLocalFolders) return;

  // And back out of Local Folders into Bob's server, killed as often again.
  ids.clear();
  for (std::int64_t id : message_ids(local_folder)) ids.push_back(LocalId::from_row(id));
  ASSERT_EQ(ids.size(), messages);
  run_killed(accounts, start_moves(ids, imap_target), kills, rng, options);
  EXPECT_EQ(digests_on(*bob_server, bob, to_folder->remote.remote_id), originals);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(local_folder)), 0);
}

TEST_F(KillTrial, MovesIntoAnotherImapAccount) {
  if (std::getenv("QP_KILL_TRIAL_CHILD")) GTEST_SKIP();
  trial(Route::IntoImap);
}

TEST_F(KillTrial, MovesIntoLocalFolders) {
  if (std::getenv("QP_KILL_TRIAL_CHILD")) GTEST_SKIP();
  trial(Route::IntoLocalFolders);
}

TEST_F(KillTrial, MovesThroughLocalFoldersAndBack) {
  if (std::getenv("QP_KILL_TRIAL_CHILD")) GTEST_SKIP();
  trial(Route::ThroughLocalFolders);
}

}  // namespace
}  // namespace quillpost_core::testing
