/*
 * Holds what the tool handlers share: reading and checking arguments, getting the core, describing
 * tools and their JSON schemas, and shaping message summaries. Argument helpers return an expected
 * value, so a handler stops at the first failure and passes that error on. Some helpers apply the
 * grant's scope while others only parse, so a handler must know which kind it calls.
 */
#include "quillpost_agents/tools/tool_support.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_agents::tools {

std::expected<quillpost_core::Core, quillpost_core::CoreError> tool_core(const ToolContext& context) {
  // The runtime is tested before its core, since the second test dereferences the first; either
  // one missing gives the same error.
  if (!context.runtime || !context.runtime->core)
    return std::unexpected(protocol_error(texts::kToolsUnavailable));
  return *context.runtime->core;
}

nlohmann::json read_only_annotations() {
  return nlohmann::json{{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}};
}

// Built from the grant and request ids alone, so repeating a request under the same grant yields
// the same token: grant "g1" with request "7" gives "agent-g1-7". Without a request id the text
// ends after the last dash.
std::string agent_creation_token(const ToolContext& context) {
  return "agent-" + context.grant.id + "-" + context.request_id.value_or("");
}

std::expected<nlohmann::json, quillpost_core::CoreError> draft_object(
    const nlohmann::json& arguments, std::initializer_list<std::string_view> keys) {
  const auto it = arguments.find("draft");
  // A missing draft becomes null and goes through the same key check as a present one, so
  // check_argument_keys alone decides what counts as acceptable.
  nlohmann::json draft = it == arguments.end() ? nlohmann::json(nullptr) : *it;
  QP_CHECK(check_argument_keys(draft, keys));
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

// Every tool built here tells clients that it is idempotent, so a handler registered through it
// must tolerate a repeated call. Only the destructive hint is left to the caller.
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
  auto account = QP_TRY(required_local_id(arguments, "account_id"));
  QP_CHECK(check_account_scope(grant, account));
  return account;
}

std::expected<std::optional<LocalId>, quillpost_core::CoreError> optional_local_id(
    const nlohmann::json& arguments, std::string_view key) {
  // An absent key is a success with an empty optional. A key that is present is held to the rules
  // of required_local_id, even when its value is null, so a malformed id is never taken for an
  // absent one.
  if (!arguments.is_object() || !arguments.contains(key)) return std::optional<LocalId>();
  auto id = QP_TRY(required_local_id(arguments, key));
  return std::optional<LocalId>(id);
}

// Ties a paging cursor to the query it came from by comparing its scope with the digest. Text that
// does not parse gives the invalid error; text that parses but has no matching scope, such as [1],
// gives the other_scope error. The remaining fields come back as the client sent them.
std::expected<nlohmann::json, quillpost_core::CoreError> scoped_cursor(const std::string& text,
                                                                       const std::string& digest,
                                                                       std::string_view invalid,
                                                                       std::string_view other_scope) {
  nlohmann::json cursor = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (cursor.is_discarded()) return std::unexpected(protocol_error(invalid));
  const auto scope = cursor.is_object() ? cursor.find("scope") : cursor.end();
  // The order matters: the iterator must be valid before it is read, and get_ref throws when the
  // value is not a string.
  if (scope == cursor.end() || !scope->is_string() || scope->get_ref<const std::string&>() != digest) {
    return std::unexpected(protocol_error(other_scope));
  }
  return cursor;
}

// Accepts "id" as the sole argument and does not look at the grant's scope, so the handler has to
// authorize the item itself, as tasks_get does.
std::expected<ItemCall, quillpost_core::CoreError> item_call(const nlohmann::json& arguments,
                                                             const ToolContext& context) {
  QP_CHECK(check_argument_keys(arguments, {"id"}));
  auto id = QP_TRY(required_local_id(arguments, "id"));
  auto core = QP_TRY(tool_core(context));
  return ItemCall{std::move(core), id};
}

// Unlike item_call this leaves the argument keys unchecked, so a tool with further arguments can
// use it, and it returns only after authorize_item has accepted the message.
boost::asio::awaitable<std::expected<AuthorizedMessage, quillpost_core::CoreError>> authorized_message(
    nlohmann::json arguments, ToolContext context) {
  auto id = QP_CO_TRY(required_local_id(arguments, "id"));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto row, authorize_item(core, context.grant, id));
  co_return AuthorizedMessage{std::move(core), id, std::move(row)};
}

std::expected<PageRequest, quillpost_core::CoreError> page_request(const nlohmann::json& arguments,
                                                                   std::size_t query_limit) {
  auto query = QP_TRY(optional_string(arguments, "query", query_limit));
  auto offset = QP_TRY(page_offset(arguments));
  auto limit = QP_TRY(page_limit(arguments));
  return PageRequest{std::move(query), offset, limit};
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

nlohmann::json id_property(std::string_view description) {
  // Ids travel as strings of decimal digits: "42" matches, while "-1" and the empty string do not.
  return nlohmann::json{{"type", "string"}, {"pattern", "^[0-9]+$"}, {"description", description}};
}

nlohmann::json object_schema(std::initializer_list<std::pair<const std::string, nlohmann::json>> properties,
                             std::initializer_list<std::string_view> required) {
  // Both containers are created with an explicit type, so a tool without arguments gets {} and []
  // in its schema rather than null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : properties) object[key] = value;
  nlohmann::json keys = nlohmann::json::array();
  for (std::string_view key : required) keys.push_back(key);
  return nlohmann::json{{"type", "object"},
                        {"properties", std::move(object)},
                        {"required", std::move(keys)},
                        {"additionalProperties", false}};
}

std::expected<nlohmann::json, quillpost_core::CoreError> message_summary(
    const quillpost_store::message_rows::MessageRow& row) {
  // A listed message's header texts are cut as every listing of the program cuts them: one message made
  // with a huge subject would otherwise push each page that holds it over the answer's size limit, and no
  // cursor past it could ever be had.
  quillpost_store::message_rows::MessageRow listed = row;
  // Works on the copy, so the caller's row keeps its full texts.
  const bool cut = quillpost_store::message_rows::bound_listed_texts(listed);
  auto summary = encoded(listed);
  // The flag appears only when something was cut; an untouched message has no "truncated" key at
  // all. Encoding can fail, so the summary is tested before it is written to.
  if (summary && cut) (*summary)["truncated"] = true;
  return summary;
}

}  // namespace quillpost_agents::tools
