#pragma once
// What every tool body shares: the core it works on, the pieces of its input schema, the checks of the
// collection an item lives in, and the encoding of its answer.

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_contracts/json/tree.hpp"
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

/// The annotations of a tool that only reads the person's own data.
nlohmann::json read_only_annotations();

/// `value` as a tool's answer. Errors: "Protocol" "Agent result encoding failed" when the encoder refuses it.
template <class T>
std::expected<nlohmann::json, quillpost_core::CoreError> encoded(const T& value) {
  try {
    return quillpost_contracts::json::to_tree(value);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(protocol_error(quillpost_agents::texts::kResultEncodingFailed));
  }
}

/// A look-up's failure as a tool answers it: an unknown item answers as one outside the grant (the
/// Forbidden record), so that no id can be probed; every other failure stays as it is.
quillpost_core::CoreError unknown_as_forbidden(quillpost_core::CoreError error);

/// Nothing when `collections` (calendars, address books, task lists …) holds the one whose id is `id` and
/// the grant covers its account; else the Forbidden record, whether it is missing or outside the grant.
template <class Collection, class IdOf, class AccountOf>
std::expected<void, quillpost_core::CoreError> authorize_among(const Grant& grant,
                                                               const std::vector<Collection>& collections,
                                                               LocalId id, IdOf id_of, AccountOf account_of) {
  const auto it = std::find_if(collections.begin(), collections.end(),
                               [&](const Collection& c) { return id_of(c) == id; });
  if (it == collections.end()) return std::unexpected(forbidden_error());
  return check_account_scope(grant, account_of(*it));
}

}  // namespace quillpost_agents::tools
