// The small checks of the agent tool-call path: request identifier characters, the audit entry's targets
// and the destination folder of the archive and trash tools.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/mail_organising.hpp"

namespace quillpost_agents {
namespace {

using nlohmann::json;
using quillpost_contracts::model::Folder;
using quillpost_contracts::model::FolderRole;
using tools::find_target_folder;

TEST(AgentToolCall, RequestIdCharactersTargetsAndDestinationFolders) {
  EXPECT_TRUE(valid_request_id_chars("Ab1-._:xyz09"));
  EXPECT_TRUE(valid_request_id_chars(""));
  EXPECT_FALSE(valid_request_id_chars("abc defg"));
  EXPECT_FALSE(valid_request_id_chars("abc/defg"));

  EXPECT_EQ(collect_call_targets(json::parse(R"({"folder_id":"7","id":"0042","x":"1"})")),
            (std::vector<std::string>{"id:42", "folder_id:7"}));
  EXPECT_EQ(collect_call_targets(json::parse(R"({"id":"+5"})")), (std::vector<std::string>{"id:5"}));
  const char* nothing[] = {
      R"({"id":"0"})", R"({"id":"+"})", R"({"id":"-5"})", R"({"id":42})", R"({"id":"9223372036854775808"})",
      R"(["id"])"};
  for (const char* input : nothing) EXPECT_TRUE(collect_call_targets(json::parse(input)).empty()) << input;

  std::vector<Folder> folders(3);
  folders[0].role = FolderRole::Archive;
  folders[0].is_virtual = true;
  folders[1].role = FolderRole::Archive;
  folders[1].name = "second";
  folders[2].role = FolderRole::Trash;
  folders[2].is_virtual = true;
  ASSERT_NE(find_target_folder(folders, FolderRole::Archive), nullptr);
  EXPECT_EQ(find_target_folder(folders, FolderRole::Archive)->name, "second");
  EXPECT_EQ(find_target_folder(folders, FolderRole::Trash), nullptr);
}

}  // namespace
}  // namespace quillpost_agents
