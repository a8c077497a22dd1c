// A Microsoft account added through the browser sign-in against the fake identity platform, synced by the
// scheduler from the Graph fake, then its mail read, moved, drafted and sent through the bridge's commands;
// its flags and its calendar events are not changed here.
// The throttled and the expired delta enumerations are in microsoft_delta_test.cpp; the fixture in
// microsoft_account_fixture.hpp.

#include <string>

#include "microsoft_account_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_graph::testing::FakeGraph;

TEST_F(MicrosoftAccountTest, SignedInAccountSyncsMailAndCalendarThroughTheBridge) {
  graph_.add_message("m-1", "inbox-id", "Quarterly plan");
  graph_.add_calendar("cal-1", "Calendar", true);
  FakeGraph::Event standup;
  standup.id = "ev-1";
  standup.calendar = "cal-1";
  standup.subject = "Standup";
  standup.start = "2026-12-21T09:00:00";
  standup.end = "2026-12-21T09:15:00";
  graph_.add_event(standup);

  Answer added = call("accounts.microsoft_sign_in", R"({"id":null,"loginHint":"ann@contoso.example"})");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.tree()["kind"], "MicrosoftGraph");
  const std::string account = added.tree()["id"];
  sync_and_wait(account);

  auto folders = folders_with(account, {"Inbox", "Drafts", "Sent Items", "Archive"});

  // Read.
  auto inbox = rows(folders["Inbox"]);
  ASSERT_TRUE(inbox.contains("Quarterly plan")) << inbox.size();
  const std::string id = inbox["Quarterly plan"]["id"];
  Answer opened = open_message(id);
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.tree()["headers"]["subject"], "Quarterly plan");

  // Flags are not changed here: the message stays as it is, here and on the server.
  Answer flagged =
      call("messages.set_flags", R"({"ids":[")" + id + R"("],"patch":{"seen":true,"flagged":true}})");
  ASSERT_FALSE(flagged.ok);
  EXPECT_EQ(flagged.tree()["message"], "Flag changes are not supported for this provider yet");
  sync_and_wait(account);
  ASSERT_TRUE(graph_.message("m-1"));
  EXPECT_FALSE(graph_.message("m-1")->read);
  EXPECT_NE(graph_.message("m-1")->flag, "flagged");

  // Categories given on the server come as the message's keywords, in the server's order.
  graph_.set_categories("m-1", {"Yellow category", "Blue category"});
  sync_and_wait(account);
  auto categorised = rows(folders["Inbox"])["Quarterly plan"];
  EXPECT_EQ(categorised["keywords"], nlohmann::json::array({"Blue category", "Yellow category"}))
      << categorised.dump();
  EXPECT_EQ(categorised["id"], id);

  // Moved to Archive.
  move_message(account, id, folders["Archive"]);
  EXPECT_EQ(graph_.ids_in("archive-id").size(), 1u);
  EXPECT_TRUE(graph_.ids_in("inbox-id").empty());
  sync_and_wait(account);
  EXPECT_FALSE(rows(folders["Inbox"]).contains("Quarterly plan"));
  EXPECT_TRUE(rows(folders["Archive"]).contains("Quarterly plan"));

  // A draft saved, uploaded by the next pass, then sent.
  const std::string draft_id = save_draft(account, "ann@contoso.example", "bob@contoso.example", "Lunch");
  ASSERT_FALSE(draft_id.empty());
  EXPECT_EQ(graph_.ids_in("drafts-id").size(), 1u) << "the saved draft is on the server";
  send_draft(draft_id);
  bool sent = false;
  for (const auto& message_id : graph_.ids_in("sent-id")) {
    auto m = graph_.message(message_id);
    if (m && !m->draft && (m->subject == "Lunch" || m->mime.find("Subject: Lunch") != std::string::npos))
      sent = true;
  }
  EXPECT_TRUE(sent) << "the fake recorded the sent message";

  // The synced event, which is not edited here: the server keeps its title.
  Answer week = call("events.range", R"({"from":"2026-12-20T00:00:00Z","to":"2026-12-27T00:00:00Z"})");
  ASSERT_TRUE(week.ok) << week.json;
  ASSERT_EQ(week.tree().size(), 1u) << week.json;
  EXPECT_EQ(week.tree()[0]["event"]["title"], "Standup") << week.json;
  const std::string event = week.tree()[0]["event"]["id"];
  Answer detail = call("events.get", R"({"id":")" + event + R"("})");
  ASSERT_TRUE(detail.ok) << detail.json;
  auto edited = detail.tree()["event"];
  // An edit carries the fields an edit has; the stored record's other members (its server tag, its body's
  // reference) are not among them.
  for (const char* stored_only :
       {"remote", "ical_blob_ref", "master_id", "my_partstat", "etag", "os_index_state", "os_index_at"})
    edited.erase(stored_only);
  edited["title"] = "Daily standup";
  nlohmann::json upsert = {{"sendInvites", false}, {"event", edited}};
  upsert["event"]["expected_revision"] = detail.tree()["revision"];
  Answer updated = call("events.upsert", upsert.dump());
  ASSERT_FALSE(updated.ok);
  EXPECT_EQ(updated.tree()["message"],
            "Not supported: Remote calendar writes require durable synchronization");
  sync_and_wait(account);
  ASSERT_TRUE(graph_.event("ev-1"));
  EXPECT_EQ(graph_.event("ev-1")->subject, "Standup");
}

}  // namespace
}  // namespace quillpost_ipc::testing
