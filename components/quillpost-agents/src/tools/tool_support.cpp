#include "quillpost_agents/tools/tool_support.hpp"

#include "quillpost_agents/agent_errors.hpp"

namespace quillpost_agents::tools {

std::expected<quillpost_core::Core, quillpost_core::CoreError> tool_core(const ToolContext& context) {
  if (!context.runtime || !context.runtime->core)
    return std::unexpected(protocol_error(texts::kToolsUnavailable));
  return *context.runtime->core;
}

nlohmann::json read_only_annotations() {
  return nlohmann::json{{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}};
}

quillpost_core::CoreError unknown_as_forbidden(quillpost_core::CoreError error) {
  if (error.code == quillpost_core::ErrorCode("NotFound")) return forbidden_error();
  return error;
}

nlohmann::json id_property(std::string_view description) {
  return nlohmann::json{{"type", "string"}, {"pattern", "^[0-9]+$"}, {"description", description}};
}

nlohmann::json object_schema(std::initializer_list<std::pair<const std::string, nlohmann::json>> properties,
                             std::initializer_list<std::string_view> required) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : properties) object[key] = value;
  nlohmann::json keys = nlohmann::json::array();
  for (std::string_view key : required) keys.push_back(key);
  return nlohmann::json{{"type", "object"},
                        {"properties", std::move(object)},
                        {"required", std::move(keys)},
                        {"additionalProperties", false}};
}

}  // namespace quillpost_agents::tools
