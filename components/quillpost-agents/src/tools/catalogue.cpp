#include "quillpost_agents/tools/catalogue.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "quillpost_agents/tools/calendar_reading.hpp"
#include "quillpost_agents/tools/contact_reading.hpp"
#include "quillpost_agents/tools/drafting.hpp"
#include "quillpost_agents/tools/item_writing.hpp"
#include "quillpost_agents/tools/mail_organising.hpp"
#include "quillpost_agents/tools/mail_reading.hpp"
#include "quillpost_agents/tools/mail_search.hpp"
#include "quillpost_agents/tools/mail_sending.hpp"
#include "quillpost_agents/tools/task_reading.hpp"

namespace quillpost_agents::tools {

namespace {

// A mutation names the request its receipt answers for; a retry with the same name is answered from the
// receipt and never runs twice.
void require_request_id(AgentTool& tool) {
  nlohmann::json& schema = tool.input_schema;
  schema["properties"]["request_id"] = nlohmann::json{
      {"type", "string"},
      {"minLength", kMinRequestIdCharacters},
      {"maxLength", kMaxRequestIdCharacters},
      {"pattern", "^[A-Za-z0-9._:-]+$"},
      {"description", "A new identifier for this change; repeat it only to retry the same call."}};
  schema["required"].push_back("request_id");
}

// The order agents see the tools in, whichever of them a grant admits; a tool not named here comes after
// these, in the order it was added.
constexpr std::array<std::string_view, 31> kCatalogueOrder = {
    "mail_accounts", "mail_folders",    "mail_search",    "mail_search_prepare", "mail_read",
    "mail_thread",   "mail_download",   "draft_create",   "draft_get",           "draft_update",
    "draft_discard", "draft_attach",    "mail_send",      "mail_send_status",    "mail_set_flags",
    "mail_move",     "mail_archive",    "mail_trash",     "attachment_read",     "calendars_list",
    "events_list",   "events_get",      "events_upsert",  "addressbooks_list",   "contacts_list",
    "contacts_get",  "contacts_upsert", "tasklists_list", "tasks_list",          "tasks_get",
    "tasks_upsert"};

std::size_t catalogue_position(std::string_view name) {
  return static_cast<std::size_t>(std::find(kCatalogueOrder.begin(), kCatalogueOrder.end(), name) -
                                  kCatalogueOrder.begin());
}

}  // namespace

std::shared_ptr<const ToolRegistry> agent_tool_registry() {
  ToolRegistry plain;
  add_mail_reading_tools(plain);
  add_mail_search_tools(plain);
  add_drafting_tools(plain);
  add_mail_organising_tools(plain);
  add_calendar_reading_tools(plain);
  add_event_writing_tools(plain);
  add_contact_reading_tools(plain);
  add_contact_writing_tools(plain);
  add_task_reading_tools(plain);
  add_task_writing_tools(plain);
  add_mail_sending_tools(plain);
  std::vector<AgentTool> ordered = plain.tools();
  std::stable_sort(ordered.begin(), ordered.end(), [](const AgentTool& x, const AgentTool& y) {
    return catalogue_position(x.name) < catalogue_position(y.name);
  });
  auto registry = std::make_shared<ToolRegistry>();
  for (AgentTool tool : ordered) {
    if (tool.mutation) require_request_id(tool);
    registry->add(std::move(tool));
  }
  return registry;
}

}  // namespace quillpost_agents::tools
