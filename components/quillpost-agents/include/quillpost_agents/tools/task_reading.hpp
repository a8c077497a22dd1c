#pragma once
// The tools that read task lists within a grant: tasklists_list, tasks_list (one page of one task list)
// and tasks_get. A list or task outside the grant answers exactly as an unknown one does.

#include <cstddef>

#include "quillpost_agents/agent_service.hpp"

namespace quillpost_agents::tools {

inline constexpr std::size_t kMaxTaskQueryBytes = 4096;

/// Adds the task reading tools to the registry.
void add_task_reading_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
