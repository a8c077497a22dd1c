// A send interrupted after any durable step, then resumed (twice), ends sent exactly once or
// still held in the Outbox with a truthful outcome; never lost, never submitted twice.

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "outbound_fixture.hpp"
#include "quillpost_store/database.hpp"

namespace quillpost_store::testing {
namespace {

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

std::string state_of(Database& db, const std::string& log) {
  return text(db,
              "SELECT "
              "coalesce(group_concat(id||'|'||state||'|'||attempts||'|'||coalesce(last_error,'')||'|'||"
              "payload_json,';'),'') FROM local_ops") +
         "#" +
         text(db,
              "SELECT "
              "coalesce(group_concat(id||'|'||folder_id||'|'||coalesce(remote_id,'')||'|'||draft||'|'||"
              "coalesce(sidecar_json,''),';'),'') FROM messages") +
         "#" +
         text(db, "SELECT coalesce(group_concat(message_id||'|'||folder_id,';'),'') FROM message_folders") +
         "#" + text(db, "SELECT coalesce(group_concat(hex(hash)||'|'||refcount,';'),'') FROM blobs") + "#" +
         read_file(log);
}

TEST(SendCrash, EveryInterruptedStepConverges) {
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE("crash after step " + std::to_string(step));
    TempDir dir;
    const std::string log = (dir.path() / "server.log").string();
    std::int64_t account = 0;
    std::int64_t draft = 0;
    {
      auto store = open_store(dir.path());
      ASSERT_TRUE(store.has_value());
      Database db = open_prepared(store->database_path());
      auto world = make_world(db);
      account = world.account;
      draft = add_draft(*store, db, world, "draft bytes");
      const std::string m = "prepared message";
      std::vector<std::uint8_t> mime(m.begin(), m.end());
      auto queued = store_prepared_submission(*store, send_request(draft, mime));
      ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
    }
    ASSERT_EQ(run_helper(dir, log, account, step), 0);
    ASSERT_EQ(run_helper(dir, log, account, 0), 0);
    Database db = open_prepared(dir.path() / "quillpost.db");
    const std::string converged = state_of(db, log);
    ASSERT_EQ(run_helper(dir, log, account, 0), 0);
    EXPECT_EQ(state_of(db, log), converged) << "a resumed run changed a converged store";

    const std::string server = read_file(log);
    const auto submitted = std::count(server.begin(), server.end(), '\n');
    EXPECT_LE(submitted, 1) << "the message was submitted twice";
    const std::string state = text(db, "SELECT state FROM local_ops WHERE kind='\"Send\"'");
    // Steps: 1 claim, 2 attempt begun, 3 submitted, 4 receipt stored, 5 recorded. Only a stop
    // between beginning the attempt and storing the receipt leaves the delivery unknown.
    EXPECT_EQ(state == "done", step != 2 && step != 3) << state;
    if (state == "done") {
      EXPECT_EQ(submitted, 1);
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE m.id=" +
                               std::to_string(draft) + " AND f.role='sent' AND m.draft=0"),
                1);
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM message_folders"), 0);
    } else {
      // Not sent, or not known to be: the draft is still held in the Outbox and the outcome
      // tells the user to check Sent before sending again.
      EXPECT_EQ(state, "failed");
      EXPECT_EQ(text(db, "SELECT last_error FROM local_ops WHERE kind='\"Send\"'"),
                "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.");
      EXPECT_EQ(scalar(db,
                       "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
                       "mf.message_id=" +
                           std::to_string(draft) + " AND f.role='outbox'"),
                1);
    }
    // References: a finished send passed its bytes to the Sent row and gave the draft's back;
    // an unfinished one still holds both.
    const std::int64_t expected_total = state == "done" ? 1 : 2;
    EXPECT_EQ(scalar(db, "SELECT sum(refcount) FROM blobs"), expected_total);
  }
}

}  // namespace
}  // namespace quillpost_store::testing
