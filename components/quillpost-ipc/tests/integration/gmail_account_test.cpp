// A Gmail account added through the browser sign-in against the fake Google, synced by the scheduler from
// the Gmail fake, then read, flagged, labelled, moved, drafted and sent through the bridge's commands.

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "cloud_account_fixture.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_gmail/state_store.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_test_support/fake_cloud.hpp"
#include "quillpost_test_support/fake_gmail.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_gmail::fake::FakeGmail;
using quillpost_test_support::fake_cloud::FakeGoogle;

const std::string kGoogleClient = "1234-abc.apps.googleusercontent.com";

bool has_label(const FakeGmail::Message& m, const std::string& label) {
  return std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end();
}

class GmailAccountTest : public CloudAccountFixture {
 protected:
  void SetUp() override {
    google_.set_user({"sub-1", "ann@example.com", true, ""});
    // The Gmail fake takes the access tokens the fake Google hands out, while they are live.
    gmail_.accept_tokens([this](const std::string& token) {
      const auto issued = google_.issued_secrets();
      return std::find(issued.begin(), issued.end(), token) != issued.end();
    });
    use_browser(google_.connect_to());

    quillpost_net::http::HttpClientOptions http;
    http.connect_overrides = google_.overrides();
    auto client = quillpost_core::google_oauth::google_http_client(runtime.executor(), http);
    ASSERT_TRUE(client);
    auto oauth = quillpost_core::google_oauth::GoogleOAuth::create({
        .registration = {.client_id = kGoogleClient, .client_secret = "GOCSPX-test-secret"},
        .endpoints = quillpost_core::google_oauth::google_endpoints(),
        .http = *client,
        .profile_key = std::string(64, 'a'),
        .credentials = keychain,
        .scopes = quillpost_core::google_oauth::google_full_scopes(),
        .blocking_pool = &runtime.blocking_pool(),
        .clock = std::shared_ptr<quillpost_platform::Clock>(std::shared_ptr<void>(),
                                                            &quillpost_platform::SystemClock::instance()),
    });
    ASSERT_TRUE(oauth) << oauth.error().message;
    google_accounts = std::make_shared<quillpost_core::google_accounts::GoogleAccounts>(*oauth);

    // Gmail accounts are built as the program builds them, with their requests sent to the fake.
    auto factory = std::make_shared<quillpost_core::DefaultProviderFactory>();
    factory->register_token_kind(
        qc::model::AccountKind::Gmail,
        [this](auto, quillpost_core::TokenProviderContext context)
            -> std::shared_ptr<qc::provider::AccountProvider> {
          auto tokens = std::dynamic_pointer_cast<qc::provider::GoogleAccessTokenSource>(context.tokens);
          if (!tokens) return nullptr;
          std::shared_ptr<quillpost_gmail::ProviderStateStore> state =
              std::make_shared<quillpost_gmail::MemoryStateStore>();
          if (context.state)
            state = std::make_shared<quillpost_gmail::StoredStateStore>(std::move(context.state));
          quillpost_gmail::GmailOptions options;
          // Mail goes to the Gmail fake; calendars, contacts and tasks to the fake Google, which has none.
          options.transport = gmail_.transport_options();
          for (const auto& route : google_.overrides())
            if (route.host != "gmail.googleapis.com")
              options.transport.http.connect_overrides.push_back(route);
          auto made = quillpost_gmail::GmailProvider::create(
              runtime.executor(), context.account.value_or(qc::identity::LocalId::from_row(0)),
              std::move(tokens), std::move(state), std::move(options));
          if (!made) return nullptr;
          return std::move(*made);
        });
    open_with(factory);
  }

  FakeGoogle google_;
  FakeGmail gmail_{"ann@example.com"};
};

TEST_F(GmailAccountTest, SignedInAccountSyncsAndEditsMailThroughTheBridge) {
  const std::string projects = gmail_.add_label("Projects");
  const std::string receipts = gmail_.add_label("Receipts");
  const std::string seeded =
      gmail_.add_message(quillpost_gmail::fake::make_raw("Carol <carol@example.com>", "ann@example.com",
                                                         "Quarterly plan", "<plan@example.com>"),
                         {"INBOX", "UNREAD"});

  Answer added =
      call("accounts.google_sign_in",
           R"({"id":null,"displayName":"Ann","colour":"#0A0b0C","syncWindow":"All","loginHint":null,)"
           R"("profileSelection":null})");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.tree()["kind"], "Gmail");
  const std::string account = added.tree()["id"];
  sync_and_wait(account);

  auto folders = folders_with(account, {"Inbox", "Drafts", "Sent", "Projects", "Receipts"});

  // Read.
  auto inbox = rows(folders["Inbox"]);
  ASSERT_TRUE(inbox.contains("Quarterly plan"));
  const std::string id = inbox["Quarterly plan"]["id"];
  EXPECT_EQ(inbox["Quarterly plan"]["flags"]["seen"], false);
  Answer opened = open_message(id);
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.tree()["headers"]["subject"], "Quarterly plan");
  EXPECT_NE(opened.json.find("carol@example.com"), std::string::npos) << opened.json;

  // Read, starred and answered here, then on the server after the next pass; answered is a label of the
  // program's own, made on first use.
  EXPECT_EQ(call("messages.set_flags",
                 R"({"ids":[")" + id + R"("],"patch":{"seen":true,"flagged":true,"answered":true}})")
                .json,
            "null");
  sync_and_wait(account);
  ASSERT_TRUE(gmail_.message(seeded));
  EXPECT_FALSE(has_label(*gmail_.message(seeded), "UNREAD"));
  EXPECT_TRUE(has_label(*gmail_.message(seeded), "STARRED"));
  std::string answered_label;
  for (const auto& [label_id, name] : gmail_.labels())
    if (name == "Quillpost/Answered") answered_label = label_id;
  ASSERT_FALSE(answered_label.empty());
  EXPECT_TRUE(has_label(*gmail_.message(seeded), answered_label));

  // A label added: a copy to the label's folder, which on Gmail adds the label to the same message.
  Answer labelled =
      call("messages.copy", R"({"ids":[")" + id + R"("],"targetFolderId":")" + folders["Projects"] + R"("})");
  ASSERT_TRUE(labelled.ok) << labelled.json;
  auto copied = wait_job(labelled.tree()["id"]);
  ASSERT_TRUE(copied) << call("jobs.list").json;
  EXPECT_EQ((*copied)["state"], "done") << copied->dump();
  EXPECT_TRUE(has_label(*gmail_.message(seeded), projects));
  EXPECT_TRUE(has_label(*gmail_.message(seeded), "INBOX"));
  EXPECT_EQ(gmail_.messages().size(), 1u) << "a label, not a second message";
  // The next pass reads the user labels back as the message's keywords, and answered from its label.
  sync_and_wait(account);
  auto labelled_row = rows(folders["Inbox"])["Quarterly plan"];
  EXPECT_EQ(labelled_row["keywords"], nlohmann::json::array({"Projects", "Quillpost/Answered"}))
      << labelled_row.dump();
  EXPECT_EQ(labelled_row["flags"]["answered"], true);
  EXPECT_EQ(labelled_row["id"], id);

  // Moved out of the Inbox to another label.
  move_message(account, id, folders["Receipts"]);
  EXPECT_TRUE(has_label(*gmail_.message(seeded), receipts));
  EXPECT_FALSE(has_label(*gmail_.message(seeded), "INBOX"));
  sync_and_wait(account);
  EXPECT_FALSE(rows(folders["Inbox"]).contains("Quarterly plan"));
  EXPECT_TRUE(rows(folders["Receipts"]).contains("Quarterly plan"));

  // A draft saved, uploaded by the next pass, then sent.
  const std::string draft_id = save_draft(account, "ann@example.com", "bob@example.com", "Lunch");
  ASSERT_FALSE(draft_id.empty());
  EXPECT_EQ(gmail_.drafts().size(), 1u) << "the saved draft is on the server";
  send_draft(draft_id);
  bool sent = false;
  for (const auto& [message_id, m] : gmail_.messages()) {
    if (has_label(m, "SENT") && m.raw.find("Subject: Lunch") != std::string::npos) {
      sent = true;
      EXPECT_NE(m.raw.find("bob@example.com"), std::string::npos) << m.raw;
    }
  }
  EXPECT_TRUE(sent) << "the fake recorded the sent message";
  // The sent message comes back in Sent with the next pass.
  sync_and_wait(account);
  EXPECT_TRUE(rows(folders["Sent"]).contains("Lunch"));
}

// A label read again without its token (after a refused change, for one) is scanned a page at a time: the
// messages stored from the earlier scan keep their place in it while the new scan has not reached them yet,
// also those that another folder's first page shows.
TEST_F(GmailAccountTest, ALabelScannedAgainKeepsTheMessagesItHasNotReachedYet) {
  const std::string projects = gmail_.add_label("Projects");
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> labels{projects};
    if (i < 10) labels.push_back("INBOX");
    gmail_.add_message(quillpost_gmail::fake::make_raw("Carol <carol@example.com>", "ann@example.com",
                                                       "Note " + std::to_string(i),
                                                       "note" + std::to_string(i) + "@example.com"),
                       labels, 1'700'000'000'000 + i);
  }
  Answer added = call("accounts.google_sign_in",
                      R"({"id":null,"displayName":"Ann","colour":"#0A0b0C","syncWindow":"All",)"
                      R"("loginHint":null,"profileSelection":null})");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string account = added.tree()["id"];
  std::map<std::string, std::string> folders;
  for (int pass = 0; pass < 4; ++pass) {
    sync_and_wait(account);
    folders = folders_with(account, {"Inbox", "Projects"});
    if (rows(folders["Projects"]).size() == 60) break;
  }
  ASSERT_EQ(rows(folders["Projects"]).size(), 60u);
  ASSERT_EQ(rows(folders["Inbox"]).size(), 10u);

  exec_sql("UPDATE folders SET sync_token=NULL WHERE account_id=" + account);
  for (int pass = 0; pass < 2; ++pass) {
    sync_and_wait(account);
    EXPECT_EQ(rows(folders["Projects"]).size(), 60u) << "pass " << pass;
    EXPECT_EQ(rows(folders["Inbox"]).size(), 10u) << "pass " << pass;
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
