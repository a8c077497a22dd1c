#pragma once
// The tools that organise one message at a time within a grant: mail_set_flags (read and flagged marks),
// mail_move (into a folder of the same account), mail_archive and mail_trash (into the account's Archive
// or Trash folder). Nothing here deletes a message. Each hands one change to the core, which records it
// for the server; the answer says the change was recorded, not that the server applied it.

#include <string_view>

#include "quillpost_agents/agent_service.hpp"

namespace quillpost_agents::tools {

namespace texts {
inline constexpr std::string_view kMoveRule =
    "Agent moves must stay in the same account and use a real folder";
inline constexpr std::string_view kNoTargetFolder = "Synchronize the target folder first";
}  // namespace texts

/// Adds the organising tools to the registry.
void add_mail_organising_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
