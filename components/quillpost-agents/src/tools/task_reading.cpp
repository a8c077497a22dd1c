#include "quillpost_agents/tools/task_reading.hpp"

#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/tasks/tasks_service.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

ToolOutcome tasklists_list(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto lists = co_await quillpost_core::tasks::list_task_lists(*core);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  co_return scoped_items(context.grant, *lists, [](const auto& l) { return l.account_id; });
}

ToolOutcome tasks_list(json arguments, ToolContext context) {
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
  auto page = page_request(arguments, kMaxTaskQueryBytes);
  if (!page) co_return std::unexpected(std::move(page.error()));
  std::vector<LocalId> lists(1, *list);
  auto tasks = co_await quillpost_core::tasks::list_tasks(*core, std::move(lists), std::nullopt,
                                                          std::move(page->query), page->offset, page->limit);
  if (!tasks) co_return std::unexpected(std::move(tasks.error()));
  co_return encoded(*tasks);
}

ToolOutcome tasks_get(json arguments, ToolContext context) {
  auto call = item_call(arguments, context);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto task = co_await quillpost_core::tasks::get_task(call->core, call->id);
  if (!task) co_return std::unexpected(unknown_as_forbidden(std::move(task.error())));
  if (auto allowed = co_await authorize_task_list(call->core, context.grant, task->task.list_id); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return encoded(*task);
}

}  // namespace

void add_task_reading_tools(ToolRegistry& registry) {
  registry.add(reading_tool("tasklists_list", "List the task lists this connection may use.",
                            object_schema({}, {}), &Permissions::tasks, &tasklists_list));
  registry.add(
      reading_tool("tasks_list", "List one page of the tasks of one task list, optionally matching a query.",
                   object_schema({{"list_id", id_property("The task list, as tasklists_list lists it.")},
                                  {"query", query_property()},
                                  {"offset", offset_property()},
                                  {"limit", limit_property()}},
                                 {"list_id"}),
                   &Permissions::tasks, &tasks_list));
  registry.add(reading_tool("tasks_get", "Read one task.",
                            object_schema({{"id", id_property("The task.")}}, {"id"}), &Permissions::tasks,
                            &tasks_get));
}

}  // namespace quillpost_agents::tools
