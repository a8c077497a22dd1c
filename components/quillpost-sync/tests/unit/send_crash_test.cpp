// The engine's send, stopped after any of its durable steps and then resumed (twice), ends sent
// exactly once or still held in the Outbox with a truthful outcome; never lost, never submitted twice.
// The helper process runs the real outbound replay; only the server is a stand-in.

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../../../quillpost-store/tests/outbound/outbound_fixture.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

namespace qst = quillpost_store::testing;

int run_helper(const TempDir& dir, const std::string& log, std::int64_t account, int step) {
  const std::string command = std::string(QP_SEND_CRASH_HELPER) + " '" + dir.path().string() + "' '" + log +
                              "' " + std::to_string(account) + " " + std::to_string(step);
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string state_of(qs::Database& db, const std::string& log) {
  return qst::text(db,
                   "SELECT "
                   "coalesce(group_concat(id||'|'||state||'|'||attempts||'|'||coalesce(last_error,'')||'|'||"
                   "payload_json,';'),'') FROM local_ops") +
         "#" +
         qst::text(db,
                   "SELECT "
                   "coalesce(group_concat(id||'|'||folder_id||'|'||coalesce(remote_id,'')||'|'||draft||'|'||"
                   "coalesce(sidecar_json,''),';'),'') FROM messages") +
         "#" +
         qst::text(db,
                   "SELECT coalesce(group_concat(message_id||'|'||folder_id,';'),'') FROM message_folders") +
         "#" + qst::text(db, "SELECT coalesce(group_concat(hex(hash)||'|'||refcount,';'),'') FROM blobs") +
         "#" + read_file(log);
}

// A synchronised IMAP account with a managed draft queued for sending; everything is closed again
// before the helper runs, as after a restart.
struct QueuedSend {
  std::int64_t account = 0;
  std::int64_t draft = 0;
  std::int64_t sent_folder = 0;
};

QueuedSend queue_one_send(const TempDir& dir) {
  QueuedSend out;
  auto store = qs::open_store(dir.path());
  EXPECT_TRUE(store.has_value());
  auto added = qs::add_account(*store, imap_settings(), std::nullopt);
  EXPECT_TRUE(added.has_value());
  out.account = added->id.value();
  FakeProvider::Options options;
  options.account_id = qc::identity::LocalId::from_row(out.account);
  options.calendar = false;
  options.contacts = false;
  options.tasks = false;
  auto server = FakeProvider::create(options);
  server->add_folder("INBOX", qc::model::FolderRole::Inbox);
  server->add_folder("Drafts", qc::model::FolderRole::Drafts);
  server->add_folder("Sent", qc::model::FolderRole::Sent);
  {
    quillpost_platform::ManualClock clock;
    auto channel = quillpost_platform::watch_channel<actor::SyncStatus>(actor::SyncStatus{});
    quillpost_platform::Runtime runtime{quillpost_platform::Runtime::Options{2, 4}};
    SyncEnvironment env{runtime.executor(), &runtime.blocking_pool(), &clock, {}};
    auto synced = runtime.block_on(mail::sync_account_mail(env, *store, out.account, server, &channel.first));
    EXPECT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
  }
  qs::Database db = qst::open_prepared(store->database_path());
  const auto a = std::to_string(out.account);
  qst::exec(db, "INSERT INTO identities(account_id,name,email,is_default) VALUES(" + a +
                    ",'Me','me@example.org',1)");
  qst::OutboundWorld world;
  world.account = out.account;
  world.drafts = qst::scalar(db, "SELECT id FROM folders WHERE account_id=" + a + " AND role='drafts'");
  world.sent = qst::scalar(db, "SELECT id FROM folders WHERE account_id=" + a + " AND role='sent'");
  out.sent_folder = world.sent;
  const std::string body =
      "From: Me <me@example.org>\r\nTo: you@example.org\r\nSubject: outgoing\r\nDate: Mon, 01 Jan 2024 "
      "10:00:00 +0000\r\nMessage-ID: <outgoing@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: "
      "text/plain; "
      "charset=utf-8\r\n\r\nHello there.\r\n";
  const std::vector<std::uint8_t> mime(body.begin(), body.end());
  out.draft = qst::add_draft(*store, db, world, body, 1, "d-1");
  auto queued = qs::store_prepared_submission(*store, qst::send_request(out.draft, mime));
  EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
  return out;
}

TEST(SendCrash, EveryInterruptedStepOfTheEngineConverges) {
  // The steps of one send: 1 claimed, 2 submission begun (recorded before anything is submitted), 3 the
  // submission has its connection, 4 server accepted, 5 receipt stored, 6 prepared draft discarded, 7
  // sent recorded; a larger number lets the first run finish. A stop after the attempt was recorded and
  // before the receipt was stored leaves the delivery unknown: a stop before it sends the message once
  // after the restart, a stop after it finishes as sent.
  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE("crash after step " + std::to_string(step));
    TempDir dir;
    const std::string log = (dir.path() / "server.log").string();
    const QueuedSend queued = queue_one_send(dir);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(run_helper(dir, log, queued.account, step), 0);
    ASSERT_EQ(run_helper(dir, log, queued.account, 0), 0);
    qs::Database db = qst::open_prepared(dir.path() / "quillpost.db");
    const std::string converged = state_of(db, log);
    ASSERT_EQ(run_helper(dir, log, queued.account, 0), 0);
    EXPECT_EQ(state_of(db, log), converged) << "a resumed run changed a converged store";

    const std::string server = read_file(log);
    const auto submitted = std::count(server.begin(), server.end(), '\n');
    EXPECT_LE(submitted, 1) << "the message was submitted twice";
    const std::string state = qst::text(db, "SELECT state FROM local_ops WHERE kind='\"Send\"'");
    EXPECT_EQ(state == "done", step < 2 || step > 4) << state;
    if (state == "done") {
      EXPECT_EQ(submitted, 1);
      EXPECT_EQ(qst::scalar(db, "SELECT folder_id FROM messages WHERE id=" + std::to_string(queued.draft) +
                                    " AND draft=0"),
                queued.sent_folder);
      EXPECT_EQ(qst::scalar(db, "SELECT count(*) FROM message_folders"), 0);
    } else {
      // Not sent, or not known to be: the draft is still held in the Outbox and the outcome tells the
      // user to check Sent before sending again.
      EXPECT_EQ(state, "failed");
      EXPECT_EQ(qst::text(db, "SELECT last_error FROM local_ops WHERE kind='\"Send\"'"),
                "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.");
      EXPECT_EQ(
          qst::scalar(db,
                      "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
                      "mf.message_id=" +
                          std::to_string(queued.draft) + " AND f.role='outbox'"),
          1);
    }
    // References: a finished send passed its bytes to the Sent row and gave the draft's back; an
    // unfinished one still holds both.
    const std::int64_t expected_total = state == "done" ? 1 : 2;
    EXPECT_EQ(qst::scalar(db, "SELECT sum(refcount) FROM blobs"), expected_total);
  }
}

}  // namespace
}  // namespace quillpost_sync::testing
