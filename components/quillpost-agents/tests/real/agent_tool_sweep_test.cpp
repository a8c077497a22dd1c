// Every tool of the catalogue within and outside its grant over the test Dovecot and a private Radicale
// (fixtures: agent_harness.hpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_harness.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace quillpost_agents::testing {
namespace {

namespace agents = quillpost_agents;
namespace qc = quillpost_contracts;
using nlohmann::json;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// Every tool of the catalogue through the MCP client, within and outside its grant, over one core that
// synchronises Alice's account of the test Dovecot and a CalDAV/CardDAV account of a private Radicale.
class AgentToolSweep : public RadicaleCollections {
 protected:
  // The mail servers' CA comes in SSL_CERT_FILE; the Radicale's CA replaces it there. Both must verify,
  // so the variable names a bundle of the two.
  static void SetUpTestSuite() {
    const char* mail = std::getenv("SSL_CERT_FILE");
    mail_ca_ = mail == nullptr ? "" : mail;
    RadicaleCollections::SetUpTestSuite();
    const std::string dav_ca = std::getenv("SSL_CERT_FILE");
    bundle_ = std::filesystem::temp_directory_path() / ("qp-agent-sweep-ca-" + std::to_string(::getpid()));
    std::ofstream out(bundle_, std::ios::binary);
    for (const auto& file : {mail_ca_, dav_ca}) {
      if (file.empty()) continue;
      std::ifstream in(file, std::ios::binary);
      out << in.rdbuf() << "\n";
    }
    out.close();
    ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    RadicaleCollections::TearDownTestSuite();
    std::error_code ignored;
    std::filesystem::remove(bundle_, ignored);
  }

  void SetUp() override {
    ASSERT_TRUE(radicale_started());
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
    ASSERT_FALSE(env_.empty()) << "mail servers not running (fixture mailservers)";
    ASSERT_EQ(env_["CA_FILE"], mail_ca_) << "the test CA must come through SSL_CERT_FILE";
    auto providers = quillpost_test_support::imap_providers();
    providers->register_kind(qc::model::AccountKind::CalDav, &quillpost_dav::make_caldav_provider);
    open_with(providers);
  }

  inline static std::string mail_ca_;
  inline static std::filesystem::path bundle_;
};

TEST_F(AgentToolSweep, EveryToolAnswersWithinItsGrantAndOutsideItAsForNothing) {
  qc::support::AccountSettings mail;
  mail.kind = qc::model::AccountKind::Imap;
  mail.email = kAlice;
  mail.display_name = "Alice";
  mail.colour = "#0078d4";
  mail.endpoints = {{"imap_host", "localhost:" + env_.at("IMAPS_PORT")},
                    {"smtp_host", "localhost:" + env_.at("SUBMISSION_PORT")}};
  const std::int64_t account = add(mail, qc::support::Credentials::password(kAlice, kAlicePassword));
  ASSERT_NE(account, 0);
  const std::int64_t calendars = add_radicale_account(server_->url("/"));
  ASSERT_NE(calendars, 0);

  // On the server: a folder to move to, Archive, Trash, Drafts and Sent (there already after an earlier
  // run), a message with an attachment and two to archive and to throw away.
  auto other = second_client(account);
  const std::string folder_name = unique("Sweep");
  auto made = run(other->create_folder(std::nullopt, folder_name));
  ASSERT_TRUE(made) << made.error().display_text();
  for (const char* name : {"Archive", "Trash", "Drafts", "Sent"})
    (void)run(other->create_folder(std::nullopt, name));
  const std::string notes = "Notes for the agent";
  std::map<std::string, std::string> subjects;
  std::map<std::string, std::string> keys;
  for (const std::string which : {"a", "b", "c"}) {
    subjects[which] = unique("Sweep " + which + " ");
    keys[which] = unique("sweep-" + which) + "@example.test";
    std::string raw =
        "From: Carol <carol@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + subjects[which] +
        "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + keys[which] +
        ">\r\nMIME-Version: 1.0\r\n";
    if (which == "a") {
      raw +=
          "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n--part\r\nContent-Type: text/plain; "
          "charset=utf-8\r\n\r\nSee the notes.\r\n--part\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
          "Content-Disposition: attachment; filename=\"notes.txt\"\r\nContent-Transfer-Encoding: "
          "base64\r\n\r\n" +
          quillpost_platform::base64_encode(notes) + "\r\n--part--\r\n";
    } else {
      raw += "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of " + which + "\r\n";
    }
    ASSERT_NO_FATAL_FAILURE(plant(*other, account, raw));
  }
  sync_and_wait(account);
  sync_and_wait(calendars);
  // The contact and the task go to Local Folders: a CalDAV account has calendars only.
  const std::int64_t local = query_int("SELECT id FROM accounts WHERE kind='local'");
  ASSERT_NE(local, 0);
  exec_sql("INSERT INTO addressbooks(account_id,name,remote_id,can_write) VALUES(" + std::to_string(local) +
           ",'People','people',1)");
  exec_sql("INSERT INTO task_lists(account_id,name,remote_id,can_write) VALUES(" + std::to_string(local) +
           ",'Todo','todo',1)");

  agents::Permissions all;
  all.drafts = all.send = all.organize = all.attachments = all.calendar = all.contacts = all.tasks = true;
  agents::SendPolicy policy;
  policy.mode = "automatic";
  policy.allowed_recipients = {"bob@example.test"};
  policy.daily_limit = 5;
  const std::uint16_t port = start_agents(all, policy);
  ASSERT_NE(port, 0);
  // Narrowed: Alice's mail account only, and of it only the new folder.
  auto folders = run(quillpost_core::list_folders(core(), LocalId::from_row(account)));
  ASSERT_TRUE(folders) << folders.error().message;
  const auto target = std::find_if(folders->begin(), folders->end(),
                                   [&](const qc::model::Folder& f) { return f.name == folder_name; });
  ASSERT_NE(target, folders->end());
  const std::string narrow = add_grant('f', all, {LocalId::from_row(account)}, {target->id});
  agents::Permissions nothing;
  nothing.read = false;
  const std::string none = add_grant('d', nothing, {}, {});

  const std::string event_title = unique("Sweep planning ");
  const std::string person_name = unique("Sweep Person ");
  const std::string item_title = unique("Sweep chore ");
  json config{{"narrow_token", narrow},
              {"none_token", none},
              {"other_account", LocalId::from_row(calendars).to_string()},
              // The items are written in Local Folders: the CalDAV account's collections are read only here.
              {"collections", {{"calendar", "Calendar"}, {"book", "Contacts"}, {"list", "My tasks"}}},
              {"folder_name", folder_name},
              {"subjects",
               {{"a", subjects["a"]},
                {"b", subjects["b"]},
                {"c", subjects["c"]},
                {"draft", unique("Sweep draft ")},
                {"spare", unique("Sweep spare ")}}},
              {"attachment", {{"filename", "notes.txt"}, {"text", notes}}},
              {"event", event_draft(event_title, 1'798'000'000, 1'798'003'600)},
              {"event_start", 1'798'000'000},
              {"contact", contact_draft(person_name)},
              {"task", task_draft(item_title)}};
  for (const char* member : {"calendar_id", "id", "expected_revision"}) config["event"].erase(member);
  for (const char* member : {"addressbook_id", "id", "expected_revision"}) config["contact"].erase(member);
  for (const char* member : {"list_id", "id", "expected_revision"}) config["task"].erase(member);
  const std::filesystem::path file = dir.path() / "sweep.json";
  std::ofstream(file, std::ios::binary) << config.dump();

  const json swept = client_phase(port, "sweep", file.string(), "-");
  ASSERT_TRUE(swept.is_object());
  // A tool the catalogue gains fails here until the sweep calls it.
  EXPECT_EQ(swept["called"], swept["listed"]);
  EXPECT_EQ(swept["listed"].size(), agents::tools::agent_tool_registry()->tools().size());
  for (const auto& problem : swept["problems"]) ADD_FAILURE() << problem.dump();

  // On the server after a pass or two: the archived, the thrown away and the moved message where they went.
  std::map<std::string, std::string> folder_of;
  const std::map<std::string, RemoteRef> places{
      {"Archive", RemoteRef{LocalId::from_row(account), "Archive", std::nullopt}},
      {"Trash", RemoteRef{LocalId::from_row(account), "Trash", std::nullopt}},
      {folder_name, RemoteRef{LocalId::from_row(account), made->remote.remote_id, std::nullopt}}};
  const std::map<std::string, std::string> expected{
      {keys["a"], folder_name}, {keys["b"], "Archive"}, {keys["c"], "Trash"}};
  for (int pass = 0; pass < 5 && folder_of != expected; ++pass) {
    sync_and_wait(account);
    folder_of.clear();
    for (const auto& [name, place] : places) {
      for (const auto& [key, flags] : on_server(*other, place)) {
        if (expected.contains(key)) folder_of[key] = name;
      }
    }
  }
  EXPECT_EQ(folder_of, expected);
  EXPECT_EQ(
      query_int("SELECT count(*) FROM messages WHERE id=" + swept["ids"].value("spare", std::string("0"))), 0)
      << "the discarded draft is gone from the store";
  // The appointment, the contact and the task are kept in Local Folders.
  const std::string local_folders = std::to_string(core().local_folders().value());
  EXPECT_EQ(
      query_int("SELECT count(*) FROM events e JOIN calendars c ON c.id=e.calendar_id WHERE c.account_id=" +
                local_folders + " AND e.title='" + event_title + "'"),
      1);
  EXPECT_EQ(query_int("SELECT count(*) FROM contacts c JOIN addressbooks b ON b.id=c.addressbook_id WHERE "
                      "b.account_id=" +
                      local_folders + " AND c.display_name='" + person_name + "'"),
            1);
  EXPECT_EQ(query_int("SELECT count(*) FROM tasks t JOIN task_lists l ON l.id=t.list_id WHERE l.account_id=" +
                      local_folders + " AND t.title='" + item_title + "'"),
            1);
}
}  // namespace
}  // namespace quillpost_agents::testing
