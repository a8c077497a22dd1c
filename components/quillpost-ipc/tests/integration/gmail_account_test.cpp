// A Gmail account added through the browser sign-in against the fake Google, synced by the scheduler from
// the Gmail fake, then read, flagged, labelled, moved, drafted and sent through the bridge's commands.
// The label scanned again is in gmail_label_scan_test.cpp; the fixture in gmail_account_fixture.hpp.

#include <algorithm>
#include <map>
#include <string>

#include "gmail_account_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using quillpost_gmail::fake::FakeGmail;

bool has_label(const FakeGmail::Message& m, const std::string& label) {
  return std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end();
}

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
}  // namespace
}  // namespace quillpost_ipc::testing
