// The agent-access page's status over a real core: the accounts, folders and profiles a grant's scope is
// chosen from, beside the grants.

#include <gtest/gtest.h>

#include "quillpost_agents/agent_commands.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_core/object/accounts/account_profiles.hpp"
#include "tool_fixture.hpp"

namespace quillpost_agents {
namespace {

using nlohmann::json;
using quillpost_contracts::model::FolderRole;

class AgentStatus : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    auto opened = open_journal(dir.path() / "agents");
    ASSERT_TRUE(opened) << opened.error().message;
    runtime->journal = std::move(*opened);
  }
};

TEST_F(AgentStatus, OffersTheAccountsFoldersAndProfilesOfTheCore) {
  const auto work = add_account("me@work.example");
  const auto home = add_account("me@home.example");
  const auto folders =
      add_folders(work, {{.remote_id = "INBOX", .role = FolderRole::Inbox}, {.remote_id = "Notes"}});
  const auto catalogues = quillpost_contracts::model::AccountProfileState::with_catalogues({}, std::nullopt);
  auto profile = run(quillpost_core::account_profiles::save_profile(
      core(), {.id = std::nullopt,
               .name = "Work",
               .icon = catalogues.icons.at(0),
               .colour = catalogues.colours.at(0),
               .account_ids = {quillpost_contracts::identity::LocalId::from_row(work)}}));
  ASSERT_TRUE(profile) << profile.error().message;

  auto status = run(commands::agents_status(runtime, "settings"));
  ASSERT_TRUE(status) << status.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : status->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "approvals", "audit", "connection", "error",
                                            "folders", "grants", "profiles", "running"}));
  // The core's order (Local Folders last), each id a decimal string.
  const json& accounts = status->at("accounts");
  ASSERT_GE(accounts.size(), 2u);
  EXPECT_EQ(accounts[0], (json{{"display_name", accounts[0].at("display_name")},
                               {"email", "me@work.example"},
                               {"id", std::to_string(work)}}));
  EXPECT_EQ(accounts[1].at("id"), std::to_string(home));

  json listed = json::array();
  for (const json& folder : status->at("folders")) {
    if (folder.at("account_id") == std::to_string(work)) listed.push_back(folder);
  }
  ASSERT_EQ(listed.size(), 2u);
  for (const json& folder : listed) {
    EXPECT_TRUE(folder.at("remote").contains("remote_rev"));
    EXPECT_TRUE(folder.at("counts").contains("unread"));
    EXPECT_TRUE(folder.at("sync_token").is_null());
  }
  const auto inbox = std::find_if(listed.begin(), listed.end(), [&](const json& f) {
    return f.at("id") == std::to_string(folders.at("INBOX"));
  });
  ASSERT_NE(inbox, listed.end());
  EXPECT_EQ(inbox->at("role"), "inbox");
  const auto notes = std::find_if(listed.begin(), listed.end(), [&](const json& f) {
    return f.at("id") == std::to_string(folders.at("Notes"));
  });
  ASSERT_NE(notes, listed.end());
  EXPECT_TRUE(notes->at("role").is_null());

  const json& profiles = status->at("profiles");
  ASSERT_EQ(profiles.at("profiles").size(), 1u);
  const json& shown = profiles.at("profiles")[0];
  EXPECT_EQ(shown.at("name"), "Work");
  EXPECT_EQ(shown.at("icon"), catalogues.icons.at(0));
  EXPECT_EQ(shown.at("account_ids"), json::array({std::to_string(work)}));
  EXPECT_EQ(profiles.at("icons"), json(catalogues.icons));
  EXPECT_EQ(profiles.at("colours"), json(catalogues.colours));
  EXPECT_TRUE(profiles.contains("active_profile_id"));
}

}  // namespace
}  // namespace quillpost_agents
