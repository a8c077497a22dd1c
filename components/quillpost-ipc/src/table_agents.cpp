// The entries of the agent access commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/assistant.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/ai/writing_help.hpp"

namespace quillpost_ipc::commands {

std::span<const CommandEntry> table_agents() {
  using namespace entry_types;
  using GrantInput = JsonArg<Json>;
  static constexpr CommandEntry entries[] = {
      // agent access
      with_agents<&agents_status, Json>("agents_status"),
      with_agents<&agents_connection, Json, Str>("agents_connection", "id"),
      with_agents<&agents_rotate_token, Json, Str>("agents_rotate_token", "id"),
      with_agents<&agents_create_grant, Json, GrantInput>("agents_create_grant", "input"),
      with_agents<&agents_update_grant, Json, Str, GrantInput>("agents_update_grant", "id", "input"),
      with_agents<&agents_revoke_grant, Json, Str>("agents_revoke_grant", "id"),
      // The way back from a journal that cannot be read, which would otherwise keep agent access off for
      // good.
      with_agents<&agents_repair_journal, Json>("agents_repair_journal"),
      with_agents<&agents_review_approval, Json, Str, bool>("agents_review_approval", "id", "approve"),
  };
  return entries;
}

}  // namespace quillpost_ipc::commands
