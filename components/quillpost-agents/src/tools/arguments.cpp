#include "quillpost_agents/tools/arguments.hpp"

#include <algorithm>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/grant.hpp"

namespace quillpost_agents::tools {

std::expected<void, quillpost_core::CoreError> check_argument_keys(
    const nlohmann::json& arguments, std::initializer_list<std::string_view> allowed) {
  if (!arguments.is_object()) return std::unexpected(protocol_error(texts::kArgumentsNotObject));
  for (const auto& [key, value] : arguments.items()) {
    if (key == "request_id") continue;
    if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end()) {
      return std::unexpected(protocol_error(texts::kUnknownArgument));
    }
  }
  return {};
}

std::expected<quillpost_contracts::identity::LocalId, quillpost_core::CoreError> required_local_id(
    const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::unexpected(protocol_error(texts::kRequiredIdMissing));
  const auto it = arguments.find(key);
  if (it == arguments.end()) return std::unexpected(protocol_error(texts::kRequiredIdMissing));
  return request_local_id_from_value(*it);
}

}  // namespace quillpost_agents::tools
