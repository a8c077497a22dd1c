// A Microsoft account added through the browser sign-in against the fake identity platform, synced by the
// scheduler from the Graph fake, then its mail read, flagged, moved, drafted and sent, and a calendar event
// edited, through the bridge's commands.

#include <algorithm>
#include <memory>
#include <string>

#include "cloud_account_fixture.hpp"
#include "quillpost_core/microsoft/microsoft_accounts.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_test_support/fake_cloud.hpp"
#include "quillpost_test_support/fake_graph.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_graph::testing::FakeGraph;
using quillpost_test_support::fake_cloud::FakeMicrosoft;

const std::string kClient = "0f5b7c1e-3a2d-4e6f-9a8b-1c2d3e4f5a6b";

class MicrosoftAccountTest : public CloudAccountFixture {
 protected:
  void SetUp() override {
    graph_.set_user("user-1", "ann@contoso.example", "ann@contoso.example");
    for (const auto& folder :
         std::initializer_list<FakeGraph::Folder>{{"inbox-id", "Inbox", "", "inbox"},
                                                  {"drafts-id", "Drafts", "", "drafts"},
                                                  {"sent-id", "Sent Items", "", "sentitems"},
                                                  {"deleted-id", "Deleted Items", "", "deleteditems"},
                                                  {"archive-id", "Archive", "", "archive"}})
      graph_.add_folder(folder);
    // Graph takes the access tokens the fake identity platform hands out.
    graph_.accept_tokens([this](const std::string& token) {
      const auto issued = microsoft_.issued();
      return std::find(issued.begin(), issued.end(), token) != issued.end();
    });
    use_browser(microsoft_.connect_to());

    quillpost_net::http::HttpClientOptions http;
    http.connect_overrides = microsoft_.overrides();
    auto client = quillpost_net::http::HttpClient::create(runtime.executor(), http);
    ASSERT_TRUE(client);
    microsoft_accounts = std::make_shared<quillpost_core::microsoft::MicrosoftAccounts>(
        quillpost_core::microsoft::MicrosoftAccounts::Parts{
            .read_only_registration = "",
            .full_registration = "{\"client_id\":\"" + kClient + "\"}",
            .full_access = true,
            .endpoints = {},
            .http = *client,
            .clock = nullptr,
        });

    // Graph accounts are built as the program builds them, with their requests sent to the fake.
    auto factory = std::make_shared<quillpost_core::DefaultProviderFactory>();
    factory->register_token_kind(qc::model::AccountKind::MicrosoftGraph,
                                 [this](auto, quillpost_core::TokenProviderContext context)
                                     -> std::shared_ptr<qc::provider::AccountProvider> {
                                   quillpost_graph::GraphOptions options;
                                   options.service_root = graph_.root();
                                   auto made = quillpost_graph::GraphProvider::create_full_access(
                                       runtime.executor(),
                                       context.account.value_or(qc::identity::LocalId::from_row(0)),
                                       std::move(context.user_id), std::move(context.tokens),
                                       std::move(context.state), std::move(options));
                                   if (!made) return nullptr;
                                   return std::move(*made);
                                 });
    open_with(factory);
  }

  FakeMicrosoft microsoft_{kClient};
  FakeGraph graph_;
};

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

  // Read and flagged here, then on the server after the next pass.
  EXPECT_EQ(
      call("messages.set_flags", R"({"ids":[")" + id + R"("],"patch":{"seen":true,"flagged":true}})").json,
      "null");
  sync_and_wait(account);
  ASSERT_TRUE(graph_.message("m-1"));
  EXPECT_TRUE(graph_.message("m-1")->read);
  EXPECT_EQ(graph_.message("m-1")->flag, "flagged");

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

  // The synced event, renamed here and on the server.
  Answer week = call("events.range", R"({"from":"2026-12-20T00:00:00Z","to":"2026-12-27T00:00:00Z"})");
  ASSERT_TRUE(week.ok) << week.json;
  ASSERT_EQ(week.tree().size(), 1u) << week.json;
  EXPECT_EQ(week.tree()[0]["event"]["title"], "Standup") << week.json;
  const std::string event = week.tree()[0]["event"]["id"];
  Answer detail = call("events.get", R"({"id":")" + event + R"("})");
  ASSERT_TRUE(detail.ok) << detail.json;
  auto edited = detail.tree()["event"];
  edited["title"] = "Daily standup";
  nlohmann::json upsert = {{"sendInvites", false}, {"event", edited}};
  upsert["event"]["expected_revision"] = detail.tree()["revision"];
  Answer updated = call("events.upsert", upsert.dump());
  ASSERT_TRUE(updated.ok) << updated.json;
  sync_and_wait(account);
  ASSERT_TRUE(graph_.event("ev-1"));
  EXPECT_EQ(graph_.event("ev-1")->subject, "Daily standup");
}

}  // namespace
}  // namespace quillpost_ipc::testing
