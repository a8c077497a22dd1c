// The task reading tools over a real core: the Local Folders task list with two tasks, a server account's
// list, and grants of one account or the other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/task_reading.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::AccountScope;
using quillpost_agents::Grant;
using quillpost_agents::ToolContext;
using quillpost_contracts::identity::LocalId;

class TaskReadingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    local = core().local_folders().value();
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(710,'imap','Mail','me@mail.example','#112233',0,'{}',0)");
    exec_sql(
        "INSERT INTO task_lists(id,account_id,remote_id,name,can_write) "
        "VALUES(711,710,'https://dav.example/tasks/','Work',1)");
    auto lists = run(quillpost_core::tasks::list_task_lists(core()));
    ASSERT_TRUE(lists) << lists.error().message;
    for (const auto& l : *lists) {
      if (l.account_id.value() == local) local_list = l.id.value();
    }
    ASSERT_NE(local_list, 0);
    for (const std::string title : {"Water plants", "Call plumber"}) {
      quillpost_contracts::model::TaskDraft d;
      d.list_id = LocalId::from_row(local_list);
      d.creation_token = "task-token-" + std::to_string(tasks_made.size()) + "-0123456789";
      d.title = title;
      auto saved = run(quillpost_core::tasks::upsert_task(core(), d));
      ASSERT_TRUE(saved) << saved.error().message;
      tasks_made.push_back(saved->task.id.value());
    }
    quillpost_agents::tools::add_task_reading_tools(tools);
  }

  std::int64_t local = 0, local_list = 0;
  std::vector<std::int64_t> tasks_made;
};

TEST_F(TaskReadingTools, EveryRefusalHasItsFixedRecord) {
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  const std::string list = std::to_string(local_list);
  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    std::int64_t account;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tasklists_list takes no argument",
       "tasklists_list",
       {{"list_id", list}},
       local,
       "Protocol",
       "Unknown tool argument"},
      {"list of another account", "tasks_list", {{"list_id", list}}, 710, "Forbidden", forbidden},
      {"list of another account, bad offset",
       "tasks_list",
       {{"list_id", list}, {"offset", -1}},
       710,
       "Forbidden",
       forbidden},
      {"unknown list", "tasks_list", {{"list_id", "424242"}}, local, "Forbidden", forbidden},
      {"missing list", "tasks_list", json::object(), local, "Protocol", "Required ID is missing"},
      {"limit 101",
       "tasks_list",
       {{"list_id", list}, {"limit", 101}},
       local,
       "Protocol",
       "limit must be between 1 and 100"},
      {"offset past its limit",
       "tasks_list",
       {{"list_id", list}, {"offset", 100001}},
       local,
       "Protocol",
       "Offset exceeds its limit"},
      {"query over 4096 bytes",
       "tasks_list",
       {{"list_id", list}, {"query", std::string(4097, 'a')}},
       local,
       "Protocol",
       "String field exceeds its limit"},
      {"task of another account",
       "tasks_get",
       {{"id", std::to_string(tasks_made[0])}},
       710,
       "Forbidden",
       forbidden},
      // The core's own failure for a task that does not exist.
      {"unknown task", "tasks_get", {{"id", "424242"}}, local, "NotFound", "Item not found"},
  };
  for (const Case& c : cases) {
    auto outcome = call(c.tool, c.arguments, grant_of(c.account));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
}

TEST_F(TaskReadingTools, ReadsStayInsideTheGrant) {
  auto lists = call("tasklists_list", json::object(), grant_of(710));
  ASSERT_TRUE(lists) << lists.error().message;
  ASSERT_EQ(lists->size(), 1U) << lists->dump();
  EXPECT_EQ((*lists)[0]["id"], "711");

  const std::string list = std::to_string(local_list);
  auto all = call("tasks_list", {{"list_id", list}}, grant_of(local));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 2U) << all->dump();

  auto page = call("tasks_list", {{"list_id", list}, {"offset", 1}, {"limit", 1}}, grant_of(local));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->size(), 1U) << page->dump();

  auto one = call("tasks_get", {{"id", std::to_string(tasks_made[1])}}, grant_of(local));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["task"]["title"], "Call plumber") << one->dump();
}

// Task records and list summaries carry their own members only.
TEST_F(TaskReadingTools, RecordsCarryOnlyTheirOwnMembers) {
  auto one = call("tasks_get", {{"id", std::to_string(tasks_made[1])}}, grant_of(local));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_FALSE(one->contains("content_is_untrusted")) << one->dump();
  EXPECT_FALSE((*one)["task"].contains("untrusted_fields")) << one->dump();

  auto all = call("tasks_list", {{"list_id", std::to_string(local_list)}}, grant_of(local));
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2U) << all->dump();
  for (const json& task : *all) {
    EXPECT_FALSE(task.contains("content_is_untrusted")) << task.dump();
    EXPECT_FALSE(task["task"].contains("untrusted_fields")) << task.dump();
  }

  auto lists = call("tasklists_list", json::object(), grant_of(710));
  ASSERT_TRUE(lists) << lists.error().message;
  ASSERT_EQ(lists->size(), 1U) << lists->dump();
  EXPECT_FALSE((*lists)[0].contains("content_is_untrusted"));
  EXPECT_FALSE((*lists)[0].contains("untrusted_fields"));
}

}  // namespace
