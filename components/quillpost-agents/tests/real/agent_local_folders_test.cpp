// The mail tools on the Local Folders account through the MCP client (fixtures: agent_harness.hpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_harness.hpp"
#include "quillpost_core/jobs/file_jobs.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_test_support/imap_providers.hpp"

namespace quillpost_agents::testing {
namespace {

namespace agents = quillpost_agents;
namespace qc = quillpost_contracts;
using nlohmann::json;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

// The mail tools on the Local Folders account, whose store is the program's own: a message imported
// into its Inbox is found, read, flagged and moved by the MCP client, and the store holds the result.
class AgentLocalFolders : public AgentHarness {
 protected:
  // No account is added here; the test works with the one the core itself provides.
  void SetUp() override { open_with(quillpost_test_support::imap_providers()); }
};

TEST_F(AgentLocalFolders, AnAgentFindsReadsFlagsAndMovesALocalMessage) {
  auto accounts = run(quillpost_core::list_accounts(core()));
  ASSERT_TRUE(accounts) << accounts.error().message;
  // Exactly one account is required because the next line takes the first as the Local Folders
  // account without checking its kind.
  ASSERT_EQ(accounts->size(), 1u);
  const LocalId local = accounts->front().id;
  auto folders = run(quillpost_core::list_folders(core(), local));
  ASSERT_TRUE(folders) << folders.error().message;
  // The folders are picked by role, so the test does not depend on their display names. Both must
  // be found, since they are dereferenced below.
  std::optional<LocalId> inbox, archive;
  for (const auto& folder : *folders) {
    if (folder.role == qc::model::FolderRole::Inbox) inbox = folder.id;
    if (folder.role == qc::model::FolderRole::Archive) archive = folder.id;
  }
  ASSERT_TRUE(inbox && archive);

  // The subject doubles as the search query, and its random part keeps the search down to this one
  // message.
  const std::string subject = unique("Local agent ");
  const std::filesystem::path file = dir.path() / "local.eml";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before import_files is given its path. Binary mode keeps the CRLF line ends as
  // written.
  std::ofstream(file, std::ios::binary)
      << "From: Carol <carol@example.test>\r\nTo: Me <me@example.test>\r\nSubject: " << subject
      << "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <local-agent@example.test>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nKept on this computer.\r\n";
  // The import takes two steps: import_files answers a job, and import_job is then awaited with
  // it. Both must succeed before the agent searches for the message.
  auto job = run(quillpost_core::jobs::import_files(core(), {file.string()}, *inbox));
  ASSERT_TRUE(job) << job.error().message;
  auto imported = run(quillpost_core::jobs::import_job(core(), *job));
  ASSERT_TRUE(imported) << imported.error().message;

  // Only organize is switched on explicitly; the flag change and the move below run under this
  // grant.
  agents::Permissions permissions;
  permissions.organize = true;
  const std::uint16_t port = start_agents(permissions);
  ASSERT_NE(port, 0);
  const json found =
      tool_call(port, "mail_search", json{{"account_id", local.to_string()}, {"query", subject}}, false);
  // Fatal on purpose: the next line reads the first row, and its id drives the other tool calls.
  ASSERT_EQ(found["rows"].size(), 1u) << found.dump();
  const std::string id = found["rows"][0].value("id", std::string());
  const json read = tool_call(port, "mail_read", json{{"id", id}}, false);
  EXPECT_NE(read.value("text", std::string()).find("Kept on this computer."), std::string::npos)
      << read.dump();
  // The answers of the two changes are not examined here; their effect is checked in the store
  // below. The flag is set before the move, so it also has to survive the change of folder.
  tool_call(port, "mail_set_flags", json{{"id", id}, {"flagged", true}});
  tool_call(port, "mail_move", json{{"id", id}, {"folder_id", archive->to_string()}});

  // Looks in the core's database instead of asking the agent tools again, so a tool that merely
  // reported success would not pass. The Message-ID is matched without its angle brackets. One row
  // must be both flagged and in the archive.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE message_id='local-agent@example.test' AND "
                      "flagged=1 AND folder_id=" +
                      std::to_string(archive->value())),
            1);
  // Tells a move from a copy: a message left behind in the Inbox would satisfy the previous check
  // but not this one.
  EXPECT_EQ(
      query_int("SELECT count(*) FROM messages WHERE message_id='local-agent@example.test' AND folder_id=" +
                std::to_string(inbox->value())),
      0);
}

}  // namespace
}  // namespace quillpost_agents::testing
