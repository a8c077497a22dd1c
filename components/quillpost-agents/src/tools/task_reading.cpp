#include "quillpost_agents/tools/task_reading.hpp"

#include <algorithm>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/tasks/tasks_service.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_contracts::json::to_tree;
using quillpost_core::CoreError;
using Outcome = boost::asio::awaitable<std::expected<json, CoreError>>;

// Nothing when the task list exists and its account is in the grant's scope, else Forbidden.
boost::asio::awaitable<std::expected<void, CoreError>> authorize_task_list(quillpost_core::Core core,
                                                                           Grant grant, LocalId list) {
  auto lists = co_await quillpost_core::tasks::list_task_lists(core);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  co_return authorize_among(
      grant, *lists, list, [](const auto& l) { return l.id; }, [](const auto& l) { return l.account_id; });
}

Outcome tasklists_list(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto lists = co_await quillpost_core::tasks::list_task_lists(*core);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  json out = json::array();
  for (const auto& list : *lists) {
    if (check_account_scope(context.grant, list.account_id)) out.push_back(to_tree(list));
  }
  co_return out;
}

Outcome tasks_list(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"list_id", "query", "offset", "limit"}); !keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  auto list = required_local_id(arguments, "list_id");
  if (!list) co_return std::unexpected(std::move(list.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  if (auto allowed = co_await authorize_task_list(*core, context.grant, *list); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto query = optional_string(arguments, "query", kMaxTaskQueryBytes);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto offset = page_offset(arguments);
  if (!offset) co_return std::unexpected(std::move(offset.error()));
  auto limit = page_limit(arguments);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  std::vector<LocalId> lists(1, *list);
  auto tasks = co_await quillpost_core::tasks::list_tasks(*core, std::move(lists), std::nullopt,
                                                          std::move(*query), *offset, *limit);
  if (!tasks) co_return std::unexpected(std::move(tasks.error()));
  co_return encoded(*tasks);
}

Outcome tasks_get(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"id"}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto id = required_local_id(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto task = co_await quillpost_core::tasks::get_task(*core, *id);
  if (!task) co_return std::unexpected(unknown_as_forbidden(std::move(task.error())));
  if (auto allowed = co_await authorize_task_list(*core, context.grant, task->task.list_id); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return encoded(*task);
}

}  // namespace

void add_task_reading_tools(ToolRegistry& registry) {
  registry.add(AgentTool{.name = "tasklists_list",
                         .description = "List the task lists this connection may use.",
                         .input_schema = object_schema({}, {}),
                         .annotations = read_only_annotations(),
                         .permissions = {&Permissions::tasks},
                         .mutation = false,
                         .handler = &tasklists_list});
  registry.add(AgentTool{
      .name = "tasks_list",
      .description = "List one page of the tasks of one task list, optionally matching a query.",
      .input_schema =
          object_schema({{"list_id", id_property("The task list, as tasklists_list lists it.")},
                         {"query", json{{"type", json::array({"string", "null"})}, {"maxLength", 4096}}},
                         {"offset", json{{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}}},
                         {"limit", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}},
                        {"list_id"}),
      .annotations = read_only_annotations(),
      .permissions = {&Permissions::tasks},
      .mutation = false,
      .handler = &tasks_list});
  registry.add(AgentTool{.name = "tasks_get",
                         .description = "Read one task.",
                         .input_schema = object_schema({{"id", id_property("The task.")}}, {"id"}),
                         .annotations = read_only_annotations(),
                         .permissions = {&Permissions::tasks},
                         .mutation = false,
                         .handler = &tasks_get});
}

}  // namespace quillpost_agents::tools
