// The mail commands over a mailbox that holds only INBOX, synchronised from the test Dovecot by the real
// sync engine (fixture: synced_store_fixture.hpp).

#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_test_support/mail_servers.hpp"
#include "synced_store_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

using namespace std::chrono_literals;
namespace qc = quillpost_contracts;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// A save there waits for a Drafts folder the account has synchronized; a send makes the missing Sent
// folder for its copy instead of refusing.
/// grace's mailbox, which starts with only INBOX, as another program sees it.
class InboxOnlyMailboxTest : public SyncedStoreTest {
 protected:
  void SetUp() override {
    SyncedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    grace = other_client("grace");
    // What an earlier run made goes again.
    for (const char* name : {"Drafts", "Sent"}) remove(name);
    ASSERT_EQ(server_folders(), std::set<std::string>{"INBOX"});
  }

  std::set<std::string> server_folders() {
    std::set<std::string> out;
    auto listed = runtime.block_on(grace->list_folders());
    EXPECT_TRUE(listed.has_value()) << listed.error().display_text();
    if (listed) {
      for (const auto& f : *listed) out.insert(f.full_path);
    }
    return out;
  }

  /// Another program removes a folder (here the server's own administration tool).
  void remove(const std::string& name) {
    const std::string command = "doveadm -c " + quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR) +
                                "/dovecot/dovecot.conf mailbox delete -s -u grace@example.test " + name +
                                " >/dev/null 2>&1";
    (void)std::system(command.c_str());
    ASSERT_FALSE(server_folders().contains(name)) << name;
  }

  /// Adds grace's account and synchronizes it once: it has no Drafts folder yet.
  std::string add_grace() {
    Answer added = call(
        "accounts.add",
        R"({"settings":)" + settings_json("grace") +
            R"(,"credentials":{"Password":{"username":"grace@example.test","password":"grace-secret"}}})");
    EXPECT_TRUE(added.ok) << added.json;
    if (!added.ok) return {};
    const std::string account = added.tree()["id"];
    sync_and_wait(account);
    EXPECT_FALSE(folder_ids(account).contains("Drafts"));
    return account;
  }

  /// A new message of `account` to Bob, as the editor holds it.
  nlohmann::json new_draft(const std::string& account, const std::string& subject) {
    Answer fresh = call("compose.new", R"({"kind":"New","accountId":")" + account + R"("})");
    EXPECT_TRUE(fresh.ok) << fresh.json;
    auto draft = fresh.tree();
    draft["to"] = nlohmann::json::array({{{"name", "Bob"}, {"email", "bob@example.test"}}});
    draft["subject"] = subject;
    draft["text"] = "Written in a mailbox that had only an Inbox.";
    return draft;
  }

  std::shared_ptr<quillpost_imap::ImapProvider> grace;
};

TEST_F(InboxOnlyMailboxTest, ASaveWaitsForADraftsFolderAndASendMakesSentAgain) {
  const std::string account = add_grace();
  ASSERT_FALSE(account.empty());
  const std::string subject = unique("from-a-new-mailbox");
  auto draft = new_draft(account, subject);

  // Without a Drafts folder the save is refused with the request to synchronize one, and nothing is
  // made on the server.
  Answer refused = call("compose.save", R"({"draft":)" + draft.dump() + "}");
  ASSERT_FALSE(refused.ok) << refused.json;
  const std::string said = refused.tree()["message"];
  EXPECT_NE(said.find("Synchronize this account's Drafts folder first"), std::string::npos) << said;
  EXPECT_EQ(server_folders(), std::set<std::string>{"INBOX"});

  // The user makes Drafts (here another program does); once synchronized, the save keeps the draft there.
  auto made = runtime.block_on(grace->create_folder(std::nullopt, "Drafts"));
  ASSERT_TRUE(made.has_value()) << made.error().display_text();
  sync_and_wait(account);
  ASSERT_TRUE(folder_ids(account).contains("Drafts"));
  Answer saved = call("compose.save", R"({"draft":)" + draft.dump() + "}");
  ASSERT_TRUE(saved.ok) << saved.json;
  const std::string draft_id = saved.tree()["id"];
  EXPECT_EQ(server_folders(), (std::set<std::string>{"Drafts", "INBOX"}));
  sync_and_wait(account);
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*grace, "Drafts").contains(subject); }))
      << "the saved draft is on the server";

  // The account has no Sent folder; the send makes it and keeps its copy there.
  ASSERT_FALSE(folder_ids(account).contains("Sent"));
  emitter->clear();
  EXPECT_EQ(call("compose.send", R"({"draftId":")" + draft_id + R"(","options":{}})").json, "null");
  auto result =
      emitter->wait_until([](const RecordingEmitter::Event& e) { return e.name == "send:result"; }, 180s);
  ASSERT_TRUE(result.has_value()) << "no send:result";
  EXPECT_EQ(result->payload, R"({"draft_id":")" + draft_id + R"(","ok":true,"error":null})");
  auto bob = other_client("bob");
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*bob, "INBOX").contains(subject); }))
      << "delivered to Bob";
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*grace, "Sent").contains(subject); }))
      << "the sent copy in the Sent folder made for it";
}
}  // namespace
}  // namespace quillpost_ipc::testing
