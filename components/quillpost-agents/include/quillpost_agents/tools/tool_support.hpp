#pragma once
// What every tool body shares: the core it works on, the pieces of its input schema, the checks of the
// collection an item lives in, and the encoding of its answer.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_store::message_rows {
struct MessageRow;
}  // namespace quillpost_store::message_rows

namespace quillpost_agents::tools {

namespace texts {
inline constexpr std::string_view kToolsUnavailable = "Agent tools are not available in this session";
}  // namespace texts

/// The creation token of an item an agent creates: "agent-{grant id}-{request id}", so that a retried
/// creation names the item the first run made, whatever token the agent sent.
std::string agent_creation_token(const ToolContext& context);

/// The draft object under "draft" (null when missing) as the arguments' own key check reads it: an object
/// whose keys are "request_id" or one of `keys`. Errors: "Tool arguments must be an object", "Unknown tool
/// argument".
std::expected<nlohmann::json, quillpost_core::CoreError> draft_object(
    const nlohmann::json& arguments, std::initializer_list<std::string_view> keys);

/// `tree` read as a `Draft`. Errors: "Invalid agent request fields" for every refusal of the reader (wrong
/// type, unknown key, a "request_id" inside the draft included, missing field).
template <class Draft>
std::expected<Draft, quillpost_core::CoreError> read_draft(const nlohmann::json& tree) {
  auto draft = quillpost_contracts::json::from_tree<Draft>(tree);
  if (!draft) return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  return std::move(*draft);
}

/// What a tool body answers.
using ToolOutcome = boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>>;

/// The core of the call's runtime. Errors: "Protocol" "Agent tools are not available in this session".
std::expected<quillpost_core::Core, quillpost_core::CoreError> tool_core(const ToolContext& context);

/// A string property holding a local id.
nlohmann::json id_property(std::string_view description);

/// An object schema with these properties and required keys and no others.
nlohmann::json object_schema(std::initializer_list<std::pair<const std::string, nlohmann::json>> properties,
                             std::initializer_list<std::string_view> required);

/// The paging properties of a listing: "query" (text or null, at most 4096 bytes), "offset" (0 to
/// 100000) and "limit" (1 to 100).
nlohmann::json query_property();
nlohmann::json offset_property();
nlohmann::json limit_property();

/// The annotations of a tool that only reads the person's own data.
nlohmann::json read_only_annotations();

/// A read-only tool needing only `permission`.
AgentTool reading_tool(std::string name, std::string description, nlohmann::json input_schema,
                       bool Permissions::*permission, ToolHandler handler);

/// A mutation needing all of `permissions`; `destructive` when it may take something away from the person.
AgentTool mutating_tool(std::string name, std::string description, nlohmann::json input_schema,
                        std::vector<bool Permissions::*> permissions, bool destructive, ToolHandler handler);

/// The account named under "account_id" when the grant covers it. Errors: those of `required_local_id`,
/// Forbidden.
std::expected<LocalId, quillpost_core::CoreError> scoped_account(const nlohmann::json& arguments,
                                                                 const Grant& grant);

/// The local id under `key` when the key is present (whatever its value), none when absent. Errors: those
/// of `required_local_id`.
std::expected<std::optional<LocalId>, quillpost_core::CoreError> optional_local_id(
    const nlohmann::json& arguments, std::string_view key);

/// A cursor text read back: the JSON object whose "scope" is `digest`. Errors: `invalid` (not JSON),
/// `other_scope` (not an object, or of another scope).
std::expected<nlohmann::json, quillpost_core::CoreError> scoped_cursor(const std::string& text,
                                                                       const std::string& digest,
                                                                       std::string_view invalid,
                                                                       std::string_view other_scope);

/// The arguments of a tool that names one item under "id" and nothing else, checked, with the core.
struct ItemCall {
  quillpost_core::Core core;
  LocalId id;
};
/// Errors: those of `check_argument_keys`, `required_local_id` and `tool_core`.
std::expected<ItemCall, quillpost_core::CoreError> item_call(const nlohmann::json& arguments,
                                                             const ToolContext& context);

/// The message or draft named under "id", within the grant, with the core.
struct AuthorizedMessage {
  quillpost_core::Core core;
  LocalId id;
  quillpost_store::message_rows::MessageRow row;
};
/// Errors: those of `required_local_id`, `tool_core` and `authorize_item`.
boost::asio::awaitable<std::expected<AuthorizedMessage, quillpost_core::CoreError>> authorized_message(
    nlohmann::json arguments, ToolContext context);

/// One page of a listing as the arguments ask for it.
struct PageRequest {
  std::optional<std::string> query;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
};
/// "query" (at most `query_limit` bytes), "offset" and "limit". Errors: those of `optional_string`,
/// `page_offset` and `page_limit`.
std::expected<PageRequest, quillpost_core::CoreError> page_request(const nlohmann::json& arguments,
                                                                   std::size_t query_limit);

/// `value` as a tool's answer. Errors: "Protocol" "Agent result encoding failed" when the encoder refuses it.
template <class T>
std::expected<nlohmann::json, quillpost_core::CoreError> encoded(const T& value) {
  try {
    return quillpost_contracts::json::to_tree(value);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(protocol_error(quillpost_agents::texts::kResultEncodingFailed));
  }
}

/// Results that carry message text or attachment content taken from mail say "content_is_untrusted": true.
inline constexpr const char* kUntrustedContentKey = "content_is_untrusted";

/// A stored message as a listing hands it to an agent: the message row's JSON form, its header texts cut
/// as every listing of the program cuts them (the stored message keeps them whole), with "truncated": true
/// beside them when any was cut. Errors: those of `encoded`.
std::expected<nlohmann::json, quillpost_core::CoreError> message_summary(
    const quillpost_store::message_rows::MessageRow& row);

/// The JSON form of each of `items` whose account the grant covers, in their order.
template <class Item, class AccountOf>
nlohmann::json scoped_items(const Grant& grant, const std::vector<Item>& items, AccountOf account_of) {
  nlohmann::json out = nlohmann::json::array();
  for (const Item& item : items) {
    if (check_account_scope(grant, account_of(item))) out.push_back(quillpost_contracts::json::to_tree(item));
  }
  return out;
}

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
