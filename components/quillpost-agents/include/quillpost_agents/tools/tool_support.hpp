#pragma once
// What every tool body shares: the core it works on and the pieces of its input schema.

#include <expected>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_core/core.hpp"

namespace quillpost_agents::tools {

namespace texts {
inline constexpr std::string_view kToolsUnavailable = "Agent tools are not available in this session";
}  // namespace texts

/// The core of the call's runtime. Errors: "Protocol" "Agent tools are not available in this session".
std::expected<quillpost_core::Core, quillpost_core::CoreError> tool_core(const ToolContext& context);

/// A string property holding a local id.
nlohmann::json id_property(std::string_view description);

/// An object schema with these properties and required keys and no others.
nlohmann::json object_schema(std::initializer_list<std::pair<const std::string, nlohmann::json>> properties,
                             std::initializer_list<std::string_view> required);

}  // namespace quillpost_agents::tools
