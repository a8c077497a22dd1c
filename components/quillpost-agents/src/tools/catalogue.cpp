#include "quillpost_agents/tools/catalogue.hpp"

#include "quillpost_agents/tools/calendar_reading.hpp"
#include "quillpost_agents/tools/contact_reading.hpp"
#include "quillpost_agents/tools/drafting.hpp"
#include "quillpost_agents/tools/item_writing.hpp"
#include "quillpost_agents/tools/mail_organising.hpp"
#include "quillpost_agents/tools/mail_reading.hpp"
#include "quillpost_agents/tools/mail_search.hpp"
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
  auto registry = std::make_shared<ToolRegistry>();
  for (AgentTool tool : plain.tools()) {
    if (tool.mutation) require_request_id(tool);
    registry->add(std::move(tool));
  }
  return registry;
}

}  // namespace quillpost_agents::tools
