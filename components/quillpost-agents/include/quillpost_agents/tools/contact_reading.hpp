#pragma once
// The tools that read address books within a grant: addressbooks_list, contacts_list (one page of one
// address book) and contacts_get. A book or contact outside the grant answers exactly as an unknown one
// does.

#include <cstddef>

#include "quillpost_agents/agent_service.hpp"

namespace quillpost_agents::tools {

inline constexpr std::size_t kMaxContactQueryBytes = 4096;

/// Adds the contact reading tools to the registry.
void add_contact_reading_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
