// The mail commands over a mailbox that holds only INBOX, synchronised from the test Dovecot by the real
// sync engine (fixture: synced_store_fixture.hpp).

#include <cstdlib>
#include <future>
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

// Sent) on the server and keeps the draft there, and a send whose account has lost its Sent folder makes
// it again for the sent copy instead of refusing.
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

TEST_F(InboxOnlyMailboxTest, GetsDraftsAndSentWhereTheyAreNeeded) {
  const std::string account = add_grace();
  ASSERT_FALSE(account.empty());
  const std::string subject = unique("from-a-new-mailbox");
  auto draft = new_draft(account, subject);

  // A server that will not make the folder: its refusal of CREATE is a failed IMAP command like any other,
  // nothing was made there, and the save fails as it does for an account without a Drafts folder. The server
  // makes each folder as a directory in the mailbox's own, here not writable for its mail user; the test runs
  // as root, so the directory's mode is what the server meets.
  if (::geteuid() == 0) {
    namespace fs = std::filesystem;
    const fs::path mailbox = fs::path(quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR)) / "mail" /
                             "example.test" / "grace";
    const auto mode = fs::status(mailbox).permissions();
    fs::permissions(mailbox, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    Answer refused = call("compose.save", R"({"draft":)" + draft.dump() + "}");
    fs::permissions(mailbox, mode, fs::perm_options::replace);
    ASSERT_FALSE(refused.ok) << refused.json;
    const std::string said = refused.tree()["message"];
    EXPECT_NE(said.find("Synchronize this account's Drafts folder first"), std::string::npos) << said;
    EXPECT_EQ(server_folders(), std::set<std::string>{"INBOX"});
  }

  // The first save: Drafts (and Sent) on the server, the draft in Drafts.
  Answer saved = call("compose.save", R"({"draft":)" + draft.dump() + "}");
  ASSERT_TRUE(saved.ok) << saved.json;
  const std::string draft_id = saved.tree()["id"];
  EXPECT_TRUE(server_folders().contains("Drafts"));
  EXPECT_TRUE(server_folders().contains("Sent"));
  sync_and_wait(account);
  EXPECT_TRUE(server_eventually([&] { return server_subjects(*grace, "Drafts").contains(subject); }))
      << "the saved draft is on the server";

  // Sent goes on the server (another program removed it); the send makes it again and keeps its copy there.
  remove("Sent");
  ASSERT_FALSE(server_folders().contains("Sent"));
  sync_and_wait(account);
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

// Two drafts saved at once (the editor's own save and one of another window) both need the Drafts folder
// the mailbox does not have: one of them makes it, and the other keeps its draft in the same folder rather
// than failing on the server's answer that the folder already exists.
TEST_F(InboxOnlyMailboxTest, TwoSavesAtOnceBothKeepTheirDraftInTheOneDraftsFolder) {
  const std::string account = add_grace();
  ASSERT_FALSE(account.empty());
  const std::string first = unique("saved-at-once");
  const std::string second = unique("saved-at-once");
  std::vector<std::future<Answer>> answers;
  for (const auto& subject : {first, second}) {
    auto answered = std::make_shared<std::promise<Answer>>();
    answers.push_back(answered->get_future());
    const std::string payload = R"({"draft":)" + new_draft(account, subject).dump() + "}";
    auto count = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(bridge->invoke("main", "compose.save", payload, [answered, count](Reply reply) {
      if (count->fetch_add(1) == 0) answered->set_value(Answer{reply.ok, std::move(reply.json)});
    }));
  }
  for (auto& answer : answers) {
    const Answer saved = answer.get();
    EXPECT_TRUE(saved.ok) << saved.json;
  }
  EXPECT_EQ(server_folders(), (std::set<std::string>{"Drafts", "INBOX", "Sent"}));
  sync_and_wait(account);
  EXPECT_TRUE(server_eventually([&] {
    const auto kept = server_subjects(*grace, "Drafts");
    return kept.contains(first) && kept.contains(second);
  })) << "both drafts are on the server";
}
}  // namespace
}  // namespace quillpost_ipc::testing
