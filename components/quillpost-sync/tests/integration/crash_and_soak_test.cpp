// Long runs against the real servers: another client keeps changing the mailbox while the engine
// synchronises (soak), and a synchronising process is killed at random points of its passes and
// restarted (crash). Both must end with the store equal to the server, nothing lost or duplicated.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "../../../quillpost-imap/tests/integration/cut_proxy.hpp"
#include "quillpost_jmap/provider.hpp"
#include "quillpost_test_support/wait.hpp"
#include "real_server_fixture.hpp"

namespace quillpost_sync::real {
namespace {

using namespace std::chrono_literals;

// Soak length: QP_SOAK_SECONDS (default 60, so that CI stays within a few minutes).
std::chrono::seconds soak_length() {
  const char* v = std::getenv("QP_SOAK_SECONDS");
  return std::chrono::seconds(v ? std::max(5, std::atoi(v)) : 60);
}

// The seed of a run's random choices: QP_TEST_SEED when set (to repeat a run), otherwise a fresh one. It
// is printed and recorded with the test's result, so that every run can be repeated.
std::uint64_t random_seed() {
  std::uint64_t seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  if (const char* fixed = std::getenv("QP_TEST_SEED")) seed = std::strtoull(fixed, nullptr, 10);
  std::cout << "random seed " << seed << " (QP_TEST_SEED=" << seed << " repeats this run)" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

class Mutator {
 public:
  Mutator(RealServerTest& test, quillpost_imap::ImapProvider& client, std::vector<RemoteRef> folders,
          std::function<RemoteRef(const RemoteRef&, const std::string&)> import,
          quillpost_platform::Runtime& runtime, std::uint64_t seed)
      : client_(client),
        folders_(std::move(folders)),
        import_(std::move(import)),
        runtime_(runtime),
        rng_(seed) {
    (void)test;
  }

  /// One random change: a new message, a deletion, a flag change or a move between the folders.
  void step() {
    const std::size_t index = rng_() % folders_.size();
    const auto& folder = folders_[index];
    auto listed = runtime_.block_on(client_.sync_folder(folder, std::nullopt, qc::model::SyncWindow::all()));
    if (!listed) return;
    const auto& messages = listed->messages;
    const std::uint64_t kinds = folders_.size() > 1 ? 4 : 3;
    const int action = messages.empty() ? 0 : static_cast<int>(rng_() % kinds);
    if (action == 0) {
      import_(folder, raw_message(unique("soak"), "soak"));
      return;
    }
    std::vector<RemoteRef> one{messages[rng_() % messages.size()].remote};
    if (action == 1) {
      (void)runtime_.block_on(client_.delete_messages(one, true));
    } else if (action == 2) {
      qc::support::FlagsPatch patch;
      patch.seen = (rng_() % 2) == 0;
      (void)runtime_.block_on(client_.set_flags(one, patch));
    } else {
      const auto& target = folders_[(index + 1 + rng_() % (folders_.size() - 1)) % folders_.size()];
      (void)runtime_.block_on(client_.move_messages(one, target));
    }
  }

 private:
  quillpost_imap::ImapProvider& client_;
  std::vector<RemoteRef> folders_;
  std::function<RemoteRef(const RemoteRef&, const std::string&)> import_;
  quillpost_platform::Runtime& runtime_;
  std::mt19937_64 rng_;
};

TEST_F(RealServerTest, SoakStoreEqualsServerAfterRandomChanges) {
  const auto account =
      add_account(quillpost_test_support::test_account_settings(ports_, "dave"), "dave-secret");
  auto other = second_client("dave", account);
  std::vector<RemoteRef> folders;
  for (const char* prefix : {"SoakA", "SoakB"}) {
    auto created = runtime_.block_on(other->create_folder(std::nullopt, unique(prefix)));
    ASSERT_TRUE(created.has_value()) << created.error().display_text();
    folders.push_back(created->remote);
    for (int i = 0; i < 10; ++i) import(*other, created->remote, raw_message(unique("seed")));
  }
  schedule(account);
  wait_for("idle", 180s);

  const std::uint64_t seed = random_seed();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  Mutator mutator(
      *this, *other, folders,
      [this, &other](const RemoteRef& f, const std::string& raw) { return import(*other, f, raw); }, runtime_,
      seed);
  const auto end = std::chrono::steady_clock::now() + soak_length();
  int steps = 0;
  while (std::chrono::steady_clock::now() < end) {
    mutator.step();
    if (++steps % 3 == 0) schedule(account);
  }
  // Let the engine settle: two passes after the last change.
  sync_and_wait(account);
  sync_and_wait(account);
  for (const auto& f : folders) {
    auto stored = stored_folder(account, f.remote_id);
    EXPECT_FALSE(stored.contains("<duplicate>")) << f.remote_id;
    EXPECT_EQ(stored, server_folder(*other, f)) << f.remote_id << " after " << steps << " changes";
  }
}

class CrashTest : public RealServerTest {
 protected:
  /// The helper on `user`'s account; `extra` are further arguments (--stop-after STEP, --log FILE,
  /// --jmap SESSION_URL).
  pid_t start_helper(std::int64_t account, bool once, const std::vector<std::string>& extra = {},
                     const std::string& user = "carol") {
    const std::string dir = dir_.string();
    const std::string id = std::to_string(account);
    const std::string imaps = ports_.at("IMAPS_PORT");
    const std::string submission = ports_.at("SUBMISSION_PORT");
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<const char*> args{QP_SYNC_CRASH_HELPER, dir.c_str(),   id.c_str(),
                                    user.c_str(),         imaps.c_str(), submission.c_str()};
      if (once) args.push_back("--once");
      for (const auto& arg : extra) args.push_back(arg.c_str());
      args.push_back(nullptr);
      ::execv(QP_SYNC_CRASH_HELPER, const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    return pid;
  }
  int finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  /// The send `op` of `account`, whose Message-ID holds `marker`, ended sent once: done, one copy in the
  /// server's Sent and none left in its Drafts (as `other` sees the mailbox), the draft's row the sent
  /// message mapped to that copy and no other local row showing it (the copy synchronised again, or the
  /// server's draft), and the message delivered once to `alice`.
  void expect_sent_once(std::int64_t account, std::int64_t op, const std::string& marker,
                        qc::provider::MailProvider& other, qc::provider::MailProvider& alice);
  /// The send `op` ended not confirmed, left to the user in the Outbox, while the server took the message
  /// once: delivered once to `alice`.
  void expect_unconfirmed_but_delivered_once(std::int64_t op, const std::string& marker,
                                             qc::provider::MailProvider& alice);
  /// The message reached `alice` once.
  void expect_delivered_once(const std::string& marker, qc::provider::MailProvider& alice);
};

TEST_F(CrashTest, KilledAtRandomPointsOfAPassItConvergesAfterRestart) {
  const auto account =
      add_account(quillpost_test_support::test_account_settings(ports_, "carol"), "carol-secret");
  auto other = second_client("carol", account);
  auto created = runtime_.block_on(other->create_folder(std::nullopt, unique("Crash")));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  const RemoteRef folder = created->remote;
  for (int i = 0; i < 40; ++i) import(*other, folder, raw_message(unique("crash")));
  // The engine's own store is used by the helper alone from here on.
  scheduler_.reset();

  const std::uint64_t seed = random_seed();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  // The pauses before each kill take their own sequence, so that the changes repeat with the seed.
  std::mt19937_64 rng{seed ^ 0x9e3779b97f4a7c15ULL};
  Mutator mutator(
      *this, *other, {folder},
      [this, &other](const RemoteRef& f, const std::string& raw) { return import(*other, f, raw); }, runtime_,
      seed);
  for (int round = 0; round < 10; ++round) {
    const pid_t pid = start_helper(account, false);
    ASSERT_GT(pid, 0);
    // The pause is the test's: the helper is killed at a moment of its run chosen at random.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1500));
    ::kill(pid, SIGKILL);
    finish(pid);
    mutator.step();
  }
  const int status = finish(start_helper(account, true));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restarted process completes a pass";
  auto stored = stored_folder(account, folder.remote_id);
  EXPECT_FALSE(stored.contains("<duplicate>"));
  EXPECT_EQ(stored, server_folder(*other, folder));
  // A further run changes nothing.
  ASSERT_EQ(finish(start_helper(account, true)), 0);
  EXPECT_EQ(stored_folder(account, folder.remote_id), stored);
}

// Offline bodies fetched over a link that stalls: the second body's UID FETCH never reaches the server.
// The first body, which arrived whole, is stored before the second is asked for, and the process stopped
// right after that (as a kill would stop it) keeps it; the next start stores the rest, each body once and
// byte for byte as the server holds it.
TEST_F(CrashTest, AProcessStoppedWhileABodyIsOnItsWayKeepsTheBodiesThatArrived) {
  quillpost_imap::testing::CutProxy proxy(static_cast<std::uint16_t>(std::stoi(ports_.at("IMAP_PORT"))));
  auto settings = quillpost_test_support::test_account_settings(ports_, "bench");
  const std::string url = "imap://127.0.0.1:" + std::to_string(proxy.port());
  settings.endpoints["imap_url"] = url;
  settings.endpoints["allow_unencrypted"] = "true";
  const auto account = add_account(settings, "bench-secret");
  {
    auto db = qs::testing::open_prepared(store_->database_path());
    qs::testing::exec(db, "INSERT INTO settings(key, value_json) VALUES('internal.mail_download.v1." +
                              std::to_string(account) +
                              "', '{\"download_on_open\":false,\"window\":\"All\"}')");
  }
  auto other = second_client("bench", account);
  // The request asks for the folders in the order of their names.
  const std::string tag = unique("");
  std::map<std::string, std::string> first, second;  // Message-ID -> the address of its bytes
  for (auto* planted : {&first, &second}) {
    auto created =
        runtime_.block_on(other->create_folder(std::nullopt, (planted == &first ? "KillA" : "KillB") + tag));
    ASSERT_TRUE(created.has_value()) << created.error().display_text();
    for (int i = 0; i < 6; ++i) {
      const std::string id = unique("kill-body");
      std::string raw = raw_message(id);
      for (int line = 0; line < 200; ++line) raw += "Line " + std::to_string(line) + " of the body\r\n";
      import(*other, created->remote, raw);
      (*planted)[id + "@example.test"] = qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(raw));
    }
  }
  scheduler_.reset();

  int body_fetches = 0;
  proxy.hold_matching([&](const std::string& line) {
    return line.find(" UID FETCH ") != std::string::npos && line.find("BODY.PEEK[]") != std::string::npos &&
           ++body_fetches == 2;
  });
  const pid_t pid =
      start_helper(account, false, {"--imap-url", url, "--stop-after", "offline bodies stored"}, "bench");
  ASSERT_GT(pid, 0);
  int status = 0;
  bool stopped = false;
  for (int waited = 0; waited < 400 && !stopped; ++waited) {
    stopped = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!stopped) std::this_thread::sleep_for(100ms);
  }
  if (!stopped) {
    ::kill(pid, SIGKILL);
    finish(pid);
  }
  EXPECT_TRUE(stopped) << "no body was stored before the second one was asked for";
  for (const auto* planted : {&first, &second}) {
    for (const auto& [id, address] : *planted) {
      const std::string stored = stored_body_address(account, id);
      if (!stored.empty()) {
        EXPECT_EQ(stored, address) << id;
      }
    }
  }
  {
    // The mailbox holds messages of other tests too: the first one asked for, whichever it is.
    auto db = qs::testing::open_prepared(store_->database_path());
    EXPECT_EQ(qs::testing::scalar(db, "SELECT count(*) FROM messages WHERE body_cached=1 AND account_id=" +
                                          std::to_string(account)),
              1)
        << "the body that arrived";
  }

  proxy.disarm();
  const int again = finish(start_helper(account, true, {"--imap-url", url}, "bench"));
  ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "the restarted process completes a pass";
  for (const auto* planted : {&first, &second}) {
    for (const auto& [id, address] : *planted) EXPECT_EQ(stored_body_address(account, id), address) << id;
  }
  auto db = qs::testing::open_prepared(store_->database_path());
  EXPECT_EQ(qs::testing::scalar(db, "SELECT count(*) FROM messages WHERE account_id=" +
                                        std::to_string(account) + " AND message_id LIKE 'kill-body%'"),
            12)
      << "each message once";
}

// The server identities of the messages in the folder of `role` whose Message-ID holds `marker`.
std::vector<std::string> on_server(quillpost_platform::Runtime& runtime, qc::provider::MailProvider& client,
                                   qc::model::FolderRole role, const std::string& marker) {
  std::vector<std::string> found;
  auto folders = runtime.block_on(client.list_folders());
  EXPECT_TRUE(folders.has_value());
  if (!folders) return found;
  const auto folder =
      std::find_if(folders->begin(), folders->end(), [&](const auto& f) { return f.role == role; });
  EXPECT_NE(folder, folders->end());
  if (folder == folders->end()) return found;
  auto listed =
      runtime.block_on(client.sync_folder(folder->remote, std::nullopt, qc::model::SyncWindow::all()));
  EXPECT_TRUE(listed.has_value()) << listed.error().display_text();
  if (!listed) return found;
  for (const auto& m : listed->messages) {
    if (m.message_id.value_or("").find(marker) != std::string::npos) found.push_back(m.remote.remote_id);
  }
  return found;
}

void CrashTest::expect_sent_once(std::int64_t account, std::int64_t op, const std::string& marker,
                                 qc::provider::MailProvider& other, qc::provider::MailProvider& alice) {
  auto db = qs::testing::open_prepared(store_->database_path());
  EXPECT_EQ(qs::testing::text(db, "SELECT state FROM local_ops WHERE id=" + std::to_string(op)), "done");
  const auto sent = on_server(runtime_, other, qc::model::FolderRole::Sent, marker);
  EXPECT_EQ(sent.size(), 1u) << "copies in the server's Sent";
  EXPECT_EQ(on_server(runtime_, other, qc::model::FolderRole::Drafts, marker).size(), 0u)
      << "the prepared draft left in the server's Drafts";
  const std::string draft = qs::testing::text(
      db, "SELECT json_extract(payload_json,'$.draft_id') FROM local_ops WHERE id=" + std::to_string(op));
  const std::string sent_id = sent.size() == 1 ? "'" + sent.front() + "'" : "NULL";
  EXPECT_EQ(qs::testing::scalar(
                db, "SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE m.id=" + draft +
                        " AND f.role='sent' AND m.draft=0 AND m.remote_id=" + sent_id),
            1);
  EXPECT_EQ(
      qs::testing::scalar(db, "SELECT count(*) FROM messages WHERE account_id=" + std::to_string(account) +
                                  " AND id<>" + draft + " AND (remote_id=" + sent_id +
                                  " OR message_id LIKE '%" + marker + "%')"),
      0);
  expect_delivered_once(marker, alice);
}

void CrashTest::expect_unconfirmed_but_delivered_once(std::int64_t op, const std::string& marker,
                                                      qc::provider::MailProvider& alice) {
  auto db = qs::testing::open_prepared(store_->database_path());
  EXPECT_EQ(qs::testing::text(db, "SELECT state||' '||coalesce(last_error,'') FROM local_ops WHERE id=" +
                                      std::to_string(op)),
            "failed " + std::string(qs::send_replay::kUnconfirmedDeliveryText));
  const std::string draft = qs::testing::text(
      db, "SELECT json_extract(payload_json,'$.draft_id') FROM local_ops WHERE id=" + std::to_string(op));
  EXPECT_EQ(qs::testing::scalar(db,
                                "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id "
                                "WHERE f.role='outbox' AND mf.message_id=" +
                                    draft),
            1);
  expect_delivered_once(marker, alice);
}

void CrashTest::expect_delivered_once(const std::string& marker, qc::provider::MailProvider& alice) {
  // Postfix hands the message to alice's mailbox in its own time.
  std::size_t delivered = 0;
  quillpost_test_support::wait_until(
      [&] {
        return (delivered = on_server(runtime_, alice, qc::model::FolderRole::Inbox, marker).size()) != 0;
      },
      60s, 200ms);
  EXPECT_EQ(delivered, 1u);
}

// A send stopped after the server accepted the message and its receipt was stored, and stopped again while
// the next start finishes it: every trial ends with the message submitted and delivered once, one copy in
// the server's Sent, none left in its Drafts, and the local Sent listing it once. Stopped before the
// receipt was stored, the send is left to the user as not confirmed, and never submitted again.
TEST_F(CrashTest, ASendStoppedAfterTheServerAcceptedItEndsOnceInSent) {
  const auto account =
      add_account(quillpost_test_support::test_account_settings(ports_, "carol"), "carol-secret");
  auto other = second_client("carol", account);
  ensure_send_folders(*other);
  auto alice = second_client("alice", account);
  schedule(account);
  wait_for("idle", 180s);
  // The engine's own store is used by the helper alone from here on.
  scheduler_.reset();

  struct Trial {
    const char* first;   // the step the first run stops after
    const char* second;  // the step the run after it stops after; empty: that run finishes
  };
  const Trial trials[] = {
      {"receipt stored", ""},
      {"receipt stored", "prepared draft discarded"},
      {"prepared draft discarded", ""},
      // Accepted, the receipt not stored: the send is left to the user.
      {"server accepted", ""},
  };
  const std::string log = (dir_ / "accepted.log").string();
  for (const auto& trial : trials) {
    SCOPED_TRACE(std::string("stopped after ") + trial.first + ", then after " +
                 (*trial.second ? trial.second : "nothing"));
    const std::string marker = unique("stopped-send");
    const auto op = queue_send(account, *other, "carol", marker);
    ASSERT_NE(op, 0);
    std::filesystem::remove(log);
    for (const char* step : {trial.first, trial.second}) {
      std::vector<std::string> extra{"--log", log};
      if (*step) extra.insert(extra.end(), {"--stop-after", step});
      const int status = finish(start_helper(account, true, extra));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
    const int status = finish(start_helper(account, true, {"--log", log}));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restarted process completes a pass";

    std::ifstream accepted(log);
    const std::string lines{std::istreambuf_iterator<char>(accepted), std::istreambuf_iterator<char>()};
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "submitted once";
    if (std::string_view(trial.first) == "server accepted")
      expect_unconfirmed_but_delivered_once(op, marker, *alice);
    else
      expect_sent_once(account, op, marker, *other, *alice);
  }
}

// The connection broke while the message's copy went into Sent, after the server had accepted the message:
// the tagged answer of the Sent APPEND never came back, whether the APPEND reached the server or not. The
// send is done at once, its row in the local Sent, one delivery; with no reference for a copy in Sent, the
// prepared draft stays in the server's Drafts, which may hold the server's only copy.
TEST_F(CrashTest, ASendWhoseSentAppendLostItsAnswerEndsOnceInSent) {
  quillpost_imap::testing::CutProxy proxy(static_cast<std::uint16_t>(std::stoi(ports_.at("IMAP_PORT"))));
  auto settings = quillpost_test_support::test_account_settings(ports_, "erin");
  settings.endpoints["imap_url"] = "imap://127.0.0.1:" + std::to_string(proxy.port());
  settings.endpoints["allow_unencrypted"] = "true";
  const auto account = add_account(settings, "erin-secret");
  auto other = second_client("erin", account);
  ensure_send_folders(*other);
  auto alice = second_client("alice", account);
  sync_and_wait(account);
  const auto sent_append = [](const std::string& line) {
    const auto at = line.find(" APPEND ");
    if (at == std::string::npos) return false;
    const std::string folder = line.substr(at + 8, line.find(' ', at + 8) - at - 8);
    return folder == "Sent" || folder == "\"Sent\"";
  };
  struct Trial {
    const char* name;
    std::vector<bool> cuts;  // per Sent APPEND in turn: cut once its answer came (true) or before it went
    std::size_t cut;         // how many of them are cut
  };
  const Trial trials[] = {
      {"the APPEND reached the server", {true}, 1},
      {"the APPEND did not reach the server", {false}, 1},
  };
  for (const auto& trial : trials) {
    SCOPED_TRACE(trial.name);
    const std::string marker = unique("lost-sent-answer");
    const auto op = queue_send(account, *other, "erin", marker);
    ASSERT_NE(op, 0);
    proxy.arm_matching(sent_append, trial.cuts);
    schedule(account);
    auto state = [&] {
      auto r = qs::reader_connection(*store_);
      return quillpost_store::testing::raw_sql(r->db())
          .query_value<std::string>("SELECT state FROM local_ops WHERE id=?1", op)
          .value_or("?");
    };
    // The passes after the cut ones finish the send on their own (the cut is a lost connection).
    quillpost_test_support::wait_until([&] { return state() == "done" || state() == "failed"; }, 120s, 200ms);
    EXPECT_EQ(proxy.matched_cuts(), trial.cut);
    proxy.disarm();
    proxy.wait_until_settled();
    // Then a pass brings the server's Sent back into the store.
    sync_and_wait(account);
    auto db = qs::testing::open_prepared(store_->database_path());
    EXPECT_EQ(qs::testing::text(db, "SELECT state FROM local_ops WHERE id=" + std::to_string(op)), "done");
    EXPECT_EQ(on_server(runtime_, *other, qc::model::FolderRole::Sent, marker).size(),
              trial.cuts.front() ? 1u : 0u)
        << "copies in the server's Sent";
    EXPECT_EQ(on_server(runtime_, *other, qc::model::FolderRole::Drafts, marker).size(), 1u)
        << "the prepared draft in the server's Drafts";
    const std::string draft = qs::testing::text(
        db, "SELECT json_extract(payload_json,'$.draft_id') FROM local_ops WHERE id=" + std::to_string(op));
    EXPECT_EQ(qs::testing::scalar(db,
                                  "SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
                                  "m.id=" +
                                      draft + " AND f.role='sent' AND m.draft=0"),
              1);
    expect_delivered_once(marker, *alice);
  }
}

// A JMAP send against the real Cyrus, stopped once Cyrus accepted the submission, which also files the
// submitted draft in Sent as no longer a draft: before the receipt is stored, and after it. As on IMAP:
// submitted and delivered once; stopped after the receipt, one copy in the server's Sent, none in its
// Drafts, and the local Sent listing it once; stopped before it, left to the user as not confirmed.
TEST_F(CrashTest, AJmapSendStoppedAfterCyrusAcceptedItEndsOnceInSent) {
  if (!ports_.contains("CYRUS_HTTPS_PORT")) GTEST_SKIP() << "the test Cyrus is not serving";
  const std::string session = "https://localhost:" + ports_.at("CYRUS_HTTPS_PORT") + "/jmap";
  qc::support::AccountSettings settings;
  settings.kind = qc::model::AccountKind::Corvane;
  settings.email = "bob@jmap.test";
  settings.display_name = "bob";
  settings.colour = "#0078d4";
  settings.sync_window = qc::model::SyncWindow::all();
  settings.endpoints = {{"jmap_session_url", session}};
  const auto account = add_account(settings, "bob-secret");
  auto bob = quillpost_jmap::make_jmap_provider(nullptr, LocalId::from_row(account));
  auto probe = runtime_.block_on(
      bob->connect(qc::support::Credentials::password(settings.email, "bob-secret"), settings));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  auto alice = second_client("alice", account);
  // The engine's own store is used by the helper alone from here on; its first pass lists the folders.
  scheduler_.reset();
  const std::vector<std::string> jmap{"--jmap", session};
  {
    const int status = finish(start_helper(account, true, jmap, "bob"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first pass, wait status " << status;
  }

  struct Trial {
    const char* first;   // the step the first run stops after
    const char* second;  // the step the run after it stops after; empty: that run finishes
  };
  const Trial trials[] = {
      {"server accepted", ""},  // the receipt is not stored: the send is left to the user
      {"receipt stored", ""},
  };
  const std::string log = (dir_ / "accepted.log").string();
  for (const auto& trial : trials) {
    SCOPED_TRACE(std::string("stopped after ") + trial.first + ", then after " +
                 (*trial.second ? trial.second : "nothing"));
    const std::string marker = unique("stopped-jmap-send");
    const auto op = queue_send(account, *bob->mail(), "bob", marker, std::nullopt, "jmap.test", true);
    ASSERT_NE(op, 0);
    std::filesystem::remove(log);
    for (const char* step : {trial.first, trial.second}) {
      std::vector<std::string> extra{"--log", log};
      extra.insert(extra.end(), jmap.begin(), jmap.end());
      if (*step) extra.insert(extra.end(), {"--stop-after", step});
      const int status = finish(start_helper(account, true, extra, "bob"));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
    std::vector<std::string> extra{"--log", log};
    extra.insert(extra.end(), jmap.begin(), jmap.end());
    const int status = finish(start_helper(account, true, extra, "bob"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restarted process completes a pass";

    std::ifstream accepted(log);
    const std::string lines{std::istreambuf_iterator<char>(accepted), std::istreambuf_iterator<char>()};
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "submitted once";
    if (std::string_view(trial.first) == "server accepted")
      expect_unconfirmed_but_delivered_once(op, marker, *alice);
    else
      expect_sent_once(account, op, marker, *bob->mail(), *alice);
  }
}

}  // namespace
}  // namespace quillpost_sync::real
