// The JSON forms of the folders, profiles and assistant outcomes beside the grants.

#include "quillpost_agents/status_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "quillpost_core/ai/ai_assistant/records.hpp"

namespace quillpost_agents {
namespace {

using nlohmann::json;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Folder;
using quillpost_contracts::model::FolderRole;

TEST(StatusRecords, AbsentValuesAreNullAndIdsDecimalText) {
  EXPECT_EQ(write_folder_json({}), json::array());

  Folder plain;
  plain.id = LocalId::from_row(7);
  plain.account_id = LocalId::from_row(2);
  plain.name = "Notes";
  plain.full_path = "Notes";
  plain.remote = {LocalId::from_row(2), "Notes", std::nullopt};
  Folder all = plain;
  all.id = LocalId::from_row(8);
  all.parent_id = LocalId::from_row(7);
  all.role = FolderRole::All;
  all.sync_token = "42";
  const json folders = write_folder_json({plain, all});
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].at("id"), "7");
  EXPECT_EQ(folders[0].at("account_id"), "2");
  EXPECT_TRUE(folders[0].at("parent_id").is_null());
  EXPECT_TRUE(folders[0].at("role").is_null());
  EXPECT_TRUE(folders[0].at("shared_role").is_null());
  EXPECT_TRUE(folders[0].at("sync_token").is_null());
  EXPECT_EQ(folders[0].at("remote"),
            (json{{"account_id", "2"}, {"remote_id", "Notes"}, {"remote_rev", nullptr}}));
  EXPECT_EQ(folders[0].at("counts"), (json{{"total", 0}, {"unread", 0}}));
  EXPECT_EQ(folders[0].size(), 23u) << "every member of the folder record";
  EXPECT_EQ(folders[1].at("role"), "all");
  EXPECT_EQ(folders[1].at("parent_id"), "7");
  EXPECT_EQ(folders[1].at("sync_token"), "42");

  const json profiles = write_profiles_json(
      {.profiles = {}, .active_profile_id = std::nullopt, .icons = {"a"}, .colours = {"#000000"}});
  EXPECT_EQ(profiles, (json{{"active_profile_id", nullptr},
                            {"colours", json::array({"#000000"})},
                            {"icons", json::array({"a"})},
                            {"profiles", json::array()}}));
}

// Each member in its own place: a draft and an appointment of one outcome keep their own ids, every id is
// decimal text, and the found messages keep their order.
TEST(StatusRecords, ActionOutcomesKeepEachMemberInItsPlace) {
  using quillpost_core::ai_assistant::AssistantActionOutcome;
  struct Case {
    const char* what;
    AssistantActionOutcome outcome;
    json expected;
  };
  AssistantActionOutcome nothing;
  nothing.index = 2;
  nothing.status = "summary";
  nothing.message = "Done";
  AssistantActionOutcome everything;
  everything.index = 255;
  everything.status = "draft_created";
  everything.message = "Draft saved";
  everything.draft_id = LocalId::from_row(11);
  everything.event_id = LocalId::from_row(12);
  everything.search_ids = {LocalId::from_row(7), LocalId::from_row(5)};
  AssistantActionOutcome event_only;
  event_only.status = "event_created";
  event_only.event_id = LocalId::from_row(40);
  const std::vector<Case> cases = {
      {"neither draft nor appointment nor found messages", nothing,
       json{{"index", 2},
            {"status", "summary"},
            {"message", "Done"},
            {"draft_id", nullptr},
            {"event_id", nullptr},
            {"search_ids", json::array()}}},
      {"a draft, an appointment and found messages", everything,
       json{{"index", 255},
            {"status", "draft_created"},
            {"message", "Draft saved"},
            {"draft_id", "11"},
            {"event_id", "12"},
            {"search_ids", json::array({"7", "5"})}}},
      {"an appointment only", event_only,
       json{{"index", 0},
            {"status", "event_created"},
            {"message", ""},
            {"draft_id", nullptr},
            {"event_id", "40"},
            {"search_ids", json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(write_action_outcome_json(c.outcome), c.expected) << c.what;
}

}  // namespace
}  // namespace quillpost_agents
