#pragma once
// The tools that send mail an agent wrote: mail_send asks for one saved draft revision to be sent (after
// the person's approval, or at once to the grant's allowlist), mail_send_status follows what became of it.
// A queued message is not a delivered one.

#include <string_view>

#include "quillpost_agents/agent_service.hpp"

namespace quillpost_agents::tools {

/// Adds the sending tools to the registry.
void add_mail_sending_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
