#pragma once
// The tools that write appointments, contacts and tasks within a grant: events_upsert, contacts_upsert and
// tasks_upsert each create one item (under a creation token made from the grant and the request) or change
// one at the revision the agent last read. Every check runs before the core is asked to save, so a refused
// call changes nothing; an item stays in the calendar, book or list it lives in. events_upsert sends no
// invitation, update or cancellation.

#include <string_view>

#include "quillpost_agents/agent_service.hpp"

namespace quillpost_agents::tools {

namespace texts {
inline constexpr std::string_view kEventTransfer = "Agent edits cannot transfer events between calendars";
inline constexpr std::string_view kEventAttachments = "Agent calendar attachments are not supported";
inline constexpr std::string_view kContactTransfer = "Agent edits cannot transfer contacts between books";
inline constexpr std::string_view kTaskTransfer = "Agent edits cannot transfer tasks between lists";
}  // namespace texts

/// Adds events_upsert to the registry.
void add_event_writing_tools(ToolRegistry& registry);
/// Adds contacts_upsert to the registry.
void add_contact_writing_tools(ToolRegistry& registry);
/// Adds tasks_upsert to the registry.
void add_task_writing_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
