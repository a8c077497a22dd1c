/*
 * Offers three tools that read task lists and tasks, each gated by the tasks permission. A handler
 * checks its arguments, obtains the core, and lets the grant's scope decide before any result is
 * encoded. Registration ties each handler to its name, schema and permission.
 */
#include "quillpost_agents/tools/task_reading.hpp"

#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

ToolOutcome tasklists_list(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {}));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto lists, quillpost_core::tasks::list_task_lists(core));
  // The listing covers more than the grant may see, so it goes through scoped_items with each
  // list's account instead of being encoded directly.
  co_return scoped_items(context.grant, lists, [](const auto& l) { return l.account_id; });
}

ToolOutcome tasks_list(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"list_id", "query", "offset", "limit"}));
  auto list = QP_CO_TRY(required_local_id(arguments, "list_id"));
  auto core = QP_CO_TRY(tool_core(context));
  // Has to come before list_tasks, which is given no grant and so cannot narrow the result itself.
  QP_CO_AWAIT_CHECK(authorize_task_list(core, context.grant, list));
  auto page = QP_CO_TRY(page_request(arguments, kMaxTaskQueryBytes));
  std::vector<LocalId> lists(1, list);
  QP_CO_LET(auto tasks, quillpost_core::tasks::list_tasks(core, std::move(lists), std::nullopt,
                                                          std::move(page.query), page.offset, page.limit));
  co_return encoded(tasks);
}

ToolOutcome tasks_get(json arguments, ToolContext context) {
  auto call = QP_CO_TRY(item_call(arguments, context));
  QP_CO_LET(auto task, quillpost_core::tasks::get_task(call.core, call.id));
  // The caller names only a task, so its list is known once the task is loaded. The check must
  // stay between the load and the encoding, or a task outside the grant would be returned.
  QP_CO_AWAIT_CHECK(authorize_task_list(call.core, context.grant, task.task.list_id));
  co_return encoded(task);
}

}  // namespace

// The keys in each schema match those the handler accepts, so a new argument has to be added in
// both places. Of the arguments of tasks_list only list_id is required.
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
