// The mail commands as the interface sends them, against a Core whose store the real sync engine fills
// from the test Dovecot: adding the account, reading folders and messages, changing flags, moving and
// deleting, and a draft saved and sent through Postfix to another user's Inbox.
// The mailbox that holds only INBOX is in inbox_only_mailbox_test.cpp; the fixture in
// synced_store_fixture.hpp.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "synced_store_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

using namespace std::chrono_literals;
namespace qc = quillpost_contracts;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

TEST_F(SyncedStoreTest, MailCommandsOverAStoreSyncedFromTheServer) {
  // The mailbox as another program left it.
  auto alice = other_client("alice");
  ensure_folders(*alice, {"Drafts", "Sent", "Trash", "Archive"});
  const std::string read_me = unique("read-me"), move_me = unique("move-me"), delete_me = unique("delete-me");
  for (const auto& subject : {read_me, move_me, delete_me}) append(*alice, "INBOX", subject);

  // The account as the setup window adds it; the first pass starts by itself.
  Answer added =
      call("accounts.add",
           R"({"settings":)" + settings_json("alice") +
               R"(,"credentials":{"Password":{"username":"alice@example.test","password":"alice-secret"}}})");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string account = added.tree()["id"];
  // Bodies for offline reading, as the user may choose in the settings (the default downloads a body
  // when its message is opened, which "messages.download" does).
  exec_sql("INSERT OR REPLACE INTO settings(key,value_json) VALUES('internal.mail_download.v1." + account +
           "','{\"download_on_open\":false,\"window\":\"All\"}')");
  sync_and_wait(account);

  auto folders = folder_ids(account);
  for (const char* name : {"INBOX", "Drafts", "Sent", "Trash", "Archive"}) {
    ASSERT_TRUE(folders.contains(name)) << name;
  }
  const std::string inbox = folders["INBOX"];

  // Lists, pages and counts of the Inbox.
  auto listed = rows(inbox);
  for (const auto& subject : {read_me, move_me, delete_me}) ASSERT_TRUE(listed.contains(subject)) << subject;
  Answer page =
      call("messages.page", R"({"query":{"folder_id":")" + inbox + R"(","limit":2},"cursor":null})");
  ASSERT_TRUE(page.ok) << page.json;
  EXPECT_EQ(page.tree()["rows"].size(), 2u);
  if (listed.size() > 2) {
    ASSERT_TRUE(page.tree()["next_cursor"].is_string()) << page.json;
    Answer next = call("messages.page", R"({"query":{"folder_id":")" + inbox + R"(","limit":2},"cursor":)" +
                                            page.tree()["next_cursor"].dump() + "}");
    ASSERT_TRUE(next.ok) << next.json;
    EXPECT_NE(next.tree()["rows"][0]["id"], page.tree()["rows"][0]["id"]);
  }
  EXPECT_EQ(call("messages.count", R"({"query":{"folder_id":")" + inbox + R"(","limit":1}})").json,
            std::to_string(listed.size()));
  EXPECT_EQ(
      call("messages.page", R"({"query":{"folder_id":")" + inbox + R"(","limit":2},"cursor":"garbage"})")
          .json,
      record("Protocol", "Invalid page cursor"));

  // The opened message, with its body read from the store.
  const std::string read_id = listed[read_me]["id"];
  // Bodies are downloaded for offline reading in batches after the headers; until then the message
  // answers the retryable BodyNotCached.
  Answer opened = call("messages.get", R"({"id":")" + read_id + R"("})");
  for (int pass = 0; pass < 3 && !opened.ok; ++pass) {
    EXPECT_EQ(opened.json, record("BodyNotCached", "This message is waiting for its body to download", true));
    sync_and_wait(account);
    opened = call("messages.get", R"({"id":")" + read_id + R"("})");
  }
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.tree()["headers"]["id"], read_id);
  EXPECT_EQ(opened.tree()["headers"]["subject"], read_me);
  EXPECT_NE(opened.tree()["body_text"].dump().find("Body of " + read_me), std::string::npos) << opened.json;
  EXPECT_EQ(call("messages.get", R"({"id":"987654321"})").json, record("NotFound", "Item not found"));
  EXPECT_EQ(
      call("messages.get", R"({"id":42})").json,
      text_answer(
          "invalid args `id` for command `\"messages.get\"`: invalid type: integer `42`, expected a string"));

  // Read on this device, then on the server after the next pass.
  EXPECT_EQ(call("messages.set_flags", R"({"ids":[")" + read_id + R"("],"patch":{"seen":true}})").json,
            "null");
  EXPECT_EQ(rows(inbox)[read_me]["flags"]["seen"], true);
  sync_and_wait(account);
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*alice, "INBOX")[read_me]; }))
      << "seen on the server";

  // Moved to Archive: a job of the transfer engine.
  const std::string archive = folders["Archive"];
  Answer moved = call("messages.move", R"({"ids":[")" + listed[move_me]["id"].get<std::string>() +
                                           R"("],"targetFolderId":")" + archive + R"("})");
  ASSERT_TRUE(moved.ok) << moved.json;
  ASSERT_FALSE(moved.tree().is_null()) << "a server move is a job";
  EXPECT_EQ(moved.tree()["kind"], "MoveMessages") << moved.json;
  const std::string job = moved.tree()["id"];
  // The job's progress reaches the interface until it is done, and the server holds the message in Archive.
  auto finished = wait_job(job);
  if (!finished) {
    std::string seen;
    for (const auto& e : emitter->events()) {
      if (e.name != "sync:status") seen += e.name + " " + e.payload + "\n";
    }
    FAIL() << "the job did not finish; jobs: " << call("jobs.list").json << "\nevents:\n" << seen;
  }
  EXPECT_EQ((*finished)["state"], "done") << finished->dump();
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*alice, "Archive").contains(move_me); }))
      << "moved on the server";
  EXPECT_EQ(call("messages.move", R"({"ids":[")" + read_id + R"("],"targetFolderId":"987654321"})").json,
            record("NotFound", "Item not found"));

  // Deleted to the account's Trash, which the server shows after the next pass.
  EXPECT_EQ(call("messages.delete",
                 R"({"ids":[")" + listed[delete_me]["id"].get<std::string>() + R"("],"permanent":false})")
                .json,
            "null");
  EXPECT_FALSE(rows(inbox).contains(delete_me));
  sync_and_wait(account);
  EXPECT_TRUE(server_eventually([&] {
    return !server_subjects(*alice, "INBOX").contains(delete_me) &&
           server_subjects(*alice, "Trash").contains(delete_me);
  })) << "moved to Trash on the server";

  // A draft written, saved and sent from the composer reaches Bob's Inbox.
  auto bob = other_client("bob");
  const std::string subject = unique("sent-from-composer");
  Answer fresh = call("compose.new", R"({"kind":"New","accountId":")" + account + R"("})");
  ASSERT_TRUE(fresh.ok) << fresh.json;
  auto draft = fresh.tree();
  EXPECT_EQ(draft["identity_email"], "alice@example.test");
  draft["to"] = nlohmann::json::array({{{"name", "Bob"}, {"email", "bob@example.test"}}});
  draft["subject"] = subject;
  draft["text"] = "Lunch at noon?";
  Answer saved = call("compose.save", R"({"draft":)" + draft.dump() + "}");
  ASSERT_TRUE(saved.ok) << saved.json;
  const std::string draft_id = saved.tree()["id"];
  EXPECT_EQ(saved.tree()["revision"], 1);
  sync_and_wait(account);
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*alice, "Drafts").contains(subject); }))
      << "the saved draft is on the server";

  emitter->clear();
  EXPECT_EQ(call("compose.send", R"({"draftId":")" + draft_id + R"(","options":{}})").json, "null");
  auto result =
      emitter->wait_until([](const RecordingEmitter::Event& e) { return e.name == "send:result"; }, 180s);
  ASSERT_TRUE(result.has_value()) << "no send:result";
  EXPECT_EQ(result->payload, R"({"draft_id":")" + draft_id + R"(","ok":true,"error":null})");
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*bob, "INBOX").contains(subject); }))
      << "delivered to Bob";
  // A sent draft is no longer editable.
  EXPECT_FALSE(call("compose.save", R"({"draft":)" + saved.tree().dump() + "}").ok);
}
}  // namespace
}  // namespace quillpost_ipc::testing
