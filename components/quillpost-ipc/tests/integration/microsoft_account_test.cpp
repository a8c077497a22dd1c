// A Microsoft account added through the browser sign-in against the fake identity platform, synced by the
// scheduler from the Graph fake, then its mail read, moved, drafted and sent through the bridge's commands;
// its flags and its calendar events are not changed here.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "cloud_account_fixture.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_test_support/fake_cloud.hpp"
#include "quillpost_test_support/fake_graph.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_graph::testing::FakeGraph;
using quillpost_test_support::fake_cloud::FakeMicrosoft;

const std::string kMicrosoftClient = "0f5b7c1e-3a2d-4e6f-9a8b-1c2d3e4f5a6b";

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
    quillpost_graph::GraphOptions profile_options;
    profile_options.http = http;
    microsoft_accounts = std::make_shared<quillpost_core::microsoft::MicrosoftAccounts>(
        quillpost_core::microsoft::MicrosoftAccounts::Parts{
            .read_only_registration = "",
            .full_registration = "{\"client_id\":\"" + kMicrosoftClient + "\"}",
            .full_access = true,
            .endpoints = {},
            .http = *client,
            .profile = quillpost_graph::identity_reader(runtime.executor(), profile_options),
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

  /// Signs the account in and lets the first pass run; answers the account's id.
  std::string sign_in() {
    Answer added = call("accounts.microsoft_sign_in", R"({"id":null,"loginHint":"ann@contoso.example"})");
    EXPECT_TRUE(added.ok) << added.json;
    if (!added.ok) return "";
    const std::string account = added.tree()["id"];
    sync_and_wait(account);
    return account;
  }

  /// The Inbox's rows as subject to row id.
  std::map<std::string, std::string> inbox_ids(const std::string& account) {
    std::map<std::string, std::string> out;
    for (const auto& [subject, row] : rows(folder_ids(account)["Inbox"])) out[subject] = row["id"];
    return out;
  }

  /// Inbox delta requests received so far: "first" pages (no token), "next" pages of an enumeration and
  /// delta "link" rounds.
  std::map<std::string, int> inbox_deltas() {
    std::map<std::string, int> out;
    for (const auto& r : graph_.requests()) {
      if (r.path != "/v1.0/me/mailFolders/inbox-id/messages/delta") continue;
      const bool token = r.target.find("deltatoken") != std::string::npos;
      const bool next = r.target.find("snap=") != std::string::npos;
      ++out[!token ? "first" : next ? "next" : "link"];
    }
    return out;
  }

  FakeMicrosoft microsoft_{kMicrosoftClient};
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

// A first synchronisation that Graph throttles midway stores nothing of the folder: the next pass reads
// the enumeration again from its first page, and then stores the folder whole.
TEST_F(MicrosoftAccountTest, AThrottledFirstSyncIsReadWholeByALaterPass) {
  graph_.set_page_size(2);
  for (int i = 1; i <= 7; ++i)
    graph_.add_message("m-" + std::to_string(i), "inbox-id", "Note " + std::to_string(i));
  // The third page of the Inbox's enumeration is refused once.
  auto pages = std::make_shared<std::atomic<int>>(0);
  auto throttled = std::make_shared<std::atomic<bool>>(false);
  graph_.set_fault([pages, throttled](const quillpost_test_support::fake_https::Request& r)
                       -> std::optional<quillpost_test_support::fake_https::Response> {
    if (r.path != "/v1.0/me/mailFolders/inbox-id/messages/delta" || *throttled) return std::nullopt;
    if (++*pages < 3) return std::nullopt;
    *throttled = true;
    return FakeGraph::error(429, "TooManyRequests").header("Retry-After", "1");
  });

  const std::string account = sign_in();
  ASSERT_FALSE(account.empty());
  ASSERT_TRUE(*throttled);
  // The pass after the refusal may already have run (it waits only the second Graph asked for): the Inbox
  // then holds all seven, else none.
  const auto first = inbox_ids(account).size();
  EXPECT_TRUE(first == 0 || first == 7) << first;

  sync_and_wait(account);
  EXPECT_EQ(inbox_ids(account).size(), 7u);
  auto deltas = inbox_deltas();
  EXPECT_EQ(deltas["first"], 2) << "the enumeration started again from its first page";
}

// Graph forgets a folder's delta state: the folder is read again from its first page, and the messages
// stored before keep their rows all the way through; only what the server no longer has goes.
TEST_F(MicrosoftAccountTest, AnExpiredDeltaLinkIsReadAgainWithoutDroppingRows) {
  graph_.set_page_size(2);
  for (int i = 1; i <= 6; ++i)
    graph_.add_message("m-" + std::to_string(i), "inbox-id", "Note " + std::to_string(i));
  const std::string account = sign_in();
  ASSERT_FALSE(account.empty());
  for (int pass = 0; pass < 4 && inbox_ids(account).size() < 6; ++pass) sync_and_wait(account);
  const auto before = inbox_ids(account);
  ASSERT_EQ(before.size(), 6u);
  sync_and_wait(account);  // the enumeration reaches its delta link

  // The delta link is refused as expired once; meanwhile one message went.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  graph_.set_fault([expired](const quillpost_test_support::fake_https::Request& r)
                       -> std::optional<quillpost_test_support::fake_https::Response> {
    if (r.path != "/v1.0/me/mailFolders/inbox-id/messages/delta" || *expired) return std::nullopt;
    if (r.target.find("deltatoken") == std::string::npos || r.target.find("snap=") != std::string::npos)
      return std::nullopt;
    *expired = true;
    return FakeGraph::error(410, "SyncStateNotFound");
  });
  graph_.erase("m-6");
  graph_.clear_requests();

  for (int pass = 0; pass < 4; ++pass) {
    sync_and_wait(account);
    auto now = inbox_ids(account);
    for (int i = 1; i <= 5; ++i) {
      const std::string subject = "Note " + std::to_string(i);
      EXPECT_EQ(now[subject], before.at(subject)) << subject << " after pass " << pass;
    }
  }
  EXPECT_TRUE(*expired);
  EXPECT_FALSE(inbox_ids(account).contains("Note 6")) << "gone on the server, gone here";
  // Only the message that went is looked up, to confirm it is gone.
  for (const auto& call : graph_.calls()) {
    if (call.rfind("GET /v1.0/me/messages/", 0) == 0) {
      EXPECT_NE(call.find("/m-6"), std::string::npos) << call;
    }
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
