#include "quillpost_agents/tools/tool_support.hpp"

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"

namespace quillpost_agents::tools {

std::expected<quillpost_core::Core, quillpost_core::CoreError> tool_core(const ToolContext& context) {
  if (!context.runtime || !context.runtime->core)
    return std::unexpected(protocol_error(texts::kToolsUnavailable));
  return *context.runtime->core;
}

nlohmann::json read_only_annotations() {
  return nlohmann::json{{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}};
}

std::string agent_creation_token(const ToolContext& context) {
  return "agent-" + context.grant.id + "-" + context.request_id.value_or("");
}

std::expected<nlohmann::json, quillpost_core::CoreError> draft_object(
    const nlohmann::json& arguments, std::initializer_list<std::string_view> keys) {
  const auto it = arguments.find("draft");
  nlohmann::json draft = it == arguments.end() ? nlohmann::json(nullptr) : *it;
  if (auto checked = check_argument_keys(draft, keys); !checked)
    return std::unexpected(std::move(checked.error()));
  return draft;
}

AgentTool reading_tool(std::string name, std::string description, nlohmann::json input_schema,
                       bool Permissions::*permission, ToolHandler handler) {
  return AgentTool{.name = std::move(name),
                   .description = std::move(description),
                   .input_schema = std::move(input_schema),
                   .annotations = read_only_annotations(),
                   .permissions = {permission},
                   .mutation = false,
                   .handler = handler};
}

AgentTool mutating_tool(std::string name, std::string description, nlohmann::json input_schema,
                        std::vector<bool Permissions::*> permissions, bool destructive, ToolHandler handler) {
  return AgentTool{.name = std::move(name),
                   .description = std::move(description),
                   .input_schema = std::move(input_schema),
                   .annotations = nlohmann::json{{"readOnlyHint", false},
                                                 {"destructiveHint", destructive},
                                                 {"idempotentHint", true},
                                                 {"openWorldHint", false}},
                   .permissions = std::move(permissions),
                   .mutation = true,
                   .handler = handler};
}

std::expected<LocalId, quillpost_core::CoreError> scoped_account(const nlohmann::json& arguments,
                                                                 const Grant& grant) {
  auto account = required_local_id(arguments, "account_id");
  if (!account) return std::unexpected(std::move(account.error()));
  if (auto scoped = check_account_scope(grant, *account); !scoped)
    return std::unexpected(std::move(scoped.error()));
  return *account;
}

std::expected<std::optional<LocalId>, quillpost_core::CoreError> optional_local_id(
    const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object() || !arguments.contains(key)) return std::optional<LocalId>();
  auto id = required_local_id(arguments, key);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<LocalId>(*id);
}

std::expected<nlohmann::json, quillpost_core::CoreError> scoped_cursor(const std::string& text,
                                                                       const std::string& digest,
                                                                       std::string_view invalid,
                                                                       std::string_view other_scope) {
  nlohmann::json cursor = nlohmann::json::parse(text, nullptr, false);
  if (cursor.is_discarded()) return std::unexpected(protocol_error(invalid));
  const auto scope = cursor.is_object() ? cursor.find("scope") : cursor.end();
  if (scope == cursor.end() || !scope->is_string() || scope->get_ref<const std::string&>() != digest) {
    return std::unexpected(protocol_error(other_scope));
  }
  return cursor;
}

std::expected<ItemCall, quillpost_core::CoreError> item_call(const nlohmann::json& arguments,
                                                             const ToolContext& context) {
  if (auto keys = check_argument_keys(arguments, {"id"}); !keys)
    return std::unexpected(std::move(keys.error()));
  auto id = required_local_id(arguments, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = tool_core(context);
  if (!core) return std::unexpected(std::move(core.error()));
  return ItemCall{std::move(*core), *id};
}

boost::asio::awaitable<std::expected<AuthorizedMessage, quillpost_core::CoreError>> authorized_message(
    nlohmann::json arguments, ToolContext context) {
  auto id = required_local_id(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto row = co_await authorize_item(*core, context.grant, *id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return AuthorizedMessage{std::move(*core), *id, std::move(*row)};
}

std::expected<PageRequest, quillpost_core::CoreError> page_request(const nlohmann::json& arguments,
                                                                   std::size_t query_limit) {
  auto query = optional_string(arguments, "query", query_limit);
  if (!query) return std::unexpected(std::move(query.error()));
  auto offset = page_offset(arguments);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto limit = page_limit(arguments);
  if (!limit) return std::unexpected(std::move(limit.error()));
  return PageRequest{std::move(*query), *offset, *limit};
}

nlohmann::json query_property() {
  return nlohmann::json{{"type", nlohmann::json::array({"string", "null"})}, {"maxLength", 4096}};
}

nlohmann::json offset_property() {
  return nlohmann::json{{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxPageOffset}};
}

nlohmann::json limit_property() {
  return nlohmann::json{{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxPageLimit}};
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
