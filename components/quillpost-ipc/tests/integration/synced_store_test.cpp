// The mail commands as the interface sends them, against a Core whose store the real sync engine fills
// from the test Dovecot: adding the account, reading folders and messages, changing flags, moving and
// deleting, and a draft saved and sent through Postfix to another user's Inbox.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"
#include "quillpost_test_support/wait.hpp"

#include "bridge_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_ipc::testing {
namespace {

using namespace std::chrono_literals;
namespace qc = quillpost_contracts;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + "-" + std::to_string(rng() % 1'000'000'000);
}

std::string record(std::string_view code, std::string_view message, bool retryable = false) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":)" + (retryable ? "true" : "false") + "}";
}

class SyncedStoreTest : public BridgeFixture {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  void SetUp() override {
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
    auto providers = quillpost_test_support::imap_providers();
    sync_scheduler_ = quillpost_core::scheduler::SupervisedSyncScheduler::create(
        quillpost_sync::SyncEnvironment::of(runtime), providers);
    real_scheduler = sync_scheduler_;
    use_real_providers();
    install_core(std::make_shared<SchedulerSyncStatuses>(sync_scheduler_));
  }

  qc::support::AccountSettings settings(const std::string& user) {
    return quillpost_test_support::test_account_settings(env_, user);
  }

  std::string settings_json(const std::string& user) {
    return R"({"kind":"Imap","email":")" + user + R"(@example.test","display_name":")" + user +
           R"(","colour":"#0078d4","sync_window":"All","endpoints":{"imap_url":"imaps://localhost:)" +
           env_.at("IMAPS_PORT") + R"(","smtp_url":"smtp+starttls://localhost:)" +
           env_.at("SUBMISSION_PORT") + R"("}})";
  }

  /// Another program on the user's mailbox.
  std::shared_ptr<quillpost_imap::ImapProvider> other_client(const std::string& user) {
    auto provider = std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(9999));
    auto probe = runtime.block_on(provider->connect(
        qc::support::Credentials::password(user + "@example.test", user + "-secret"), settings(user)));
    EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
    return provider;
  }

  RemoteRef folder_ref(const std::string& name) {
    return RemoteRef{LocalId::from_row(9999), name, std::nullopt};
  }

  void ensure_folders(quillpost_imap::ImapProvider& client, std::initializer_list<const char*> names) {
    auto listed = runtime.block_on(client.list_folders());
    ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
    for (const char* name : names) {
      const bool present =
          std::any_of(listed->begin(), listed->end(), [&](const auto& f) { return f.full_path == name; });
      if (!present) {
        auto created = runtime.block_on(client.create_folder(std::nullopt, name));
        ASSERT_TRUE(created.has_value()) << created.error().display_text();
      }
    }
  }

  void append(quillpost_imap::ImapProvider& client, const std::string& folder, const std::string& subject) {
    const std::string raw =
        "From: Carol <carol@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + subject +
        "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
        "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "Body of " +
        subject + "\r\n";
    qc::support::MessageImport item;
    item.fingerprint = qc::identity::fingerprint_of(raw);
    item.raw = std::make_shared<const std::string>(raw);
    item.meta.received_at = qc::DateTime::from_sys(std::chrono::system_clock::now());
    auto imported = runtime.block_on(client.import_message(folder_ref(folder), item));
    ASSERT_TRUE(imported.has_value()) << imported.error().display_text();
  }

  /// Subjects of a server folder, with their seen flag.
  std::map<std::string, bool> server_subjects(quillpost_imap::ImapProvider& client,
                                              const std::string& folder) {
    std::map<std::string, bool> out;
    auto changes =
        runtime.block_on(client.sync_folder(folder_ref(folder), std::nullopt, qc::model::SyncWindow::all()));
    EXPECT_TRUE(changes.has_value()) << changes.error().display_text();
    if (!changes) return out;
    for (const auto& m : changes->messages) out[m.subject] = m.flags.seen;
    return out;
  }

  /// Polls the server until `done` holds (delivery and replay take their own time), at most `limit`.
  bool server_eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    return quillpost_test_support::wait_until(done, limit, 500ms);
  }

  std::shared_ptr<quillpost_core::scheduler::SupervisedSyncScheduler> sync_scheduler_;
  static inline std::map<std::string, std::string> env_;
};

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

// A mailbox that holds only INBOX, as a new one on some servers does: the first save makes Drafts (and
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

  // A server that will not make the folder: the save fails with the server's refusal (not a request to
  // synchronize a folder that cannot come), and nothing is made there. The server makes each folder as a
  // directory in the mailbox's own, here not writable for its mail user; the test runs as root, so the
  // directory's mode is what the server meets.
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
    EXPECT_TRUE(said.starts_with(
        R"(Invalid data or provider response: The server refused to create "Drafts": Internal error occurred.)"))
        << said;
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
