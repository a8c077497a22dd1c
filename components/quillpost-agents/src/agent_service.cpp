#include "quillpost_agents/agent_service.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/grant_checks.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

constexpr std::string_view kTooLarge = "Agent request exceeds its size limit";
constexpr std::string_view kRequestIdForm = "request_id must contain 8 to 128 characters";
constexpr std::size_t kMaxRequestIdBytes = 128;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

// Stores a mutation's outcome in its receipt and appends the audit entry; a journal failure replaces the
// outcome.
std::expected<json, CoreError> finish_call(AgentJournal& journal, const Grant& grant, std::string_view name,
                                           const std::optional<std::string>& request_id,
                                           std::vector<std::string> targets,
                                           std::expected<json, CoreError> outcome) {
  if (request_id) {
    ReceiptOutcome record = outcome ? ReceiptOutcome(*outcome) : ReceiptOutcome(outcome.error());
    QP_CHECK(store_receipt_outcome(journal, grant.id, *request_id, record));
  }
  QP_CHECK(append_audit(journal, grant, name, outcome ? "ok" : "error", request_id, std::move(targets)));
  return outcome;
}

// The agent lock, taken in turn, and the grant the token resolves to while it is held, checked against the
// core.
struct Resolved {
  quillpost_platform::AsyncMutexGuard guard;
  Grant grant;
};

boost::asio::awaitable<std::expected<Resolved, CoreError>> resolve_grant(
    std::shared_ptr<AgentAccessRuntime> runtime, std::string token) {
  auto guard = co_await runtime->lock.lock();
  if (!guard) co_return std::unexpected(forbidden_error());
  if (!runtime->journal) co_return std::unexpected(journal_unavailable());
  auto grant = QP_CO_TRY(find_grant_by_token(*runtime->journal, token));
  // Nothing about an agent is remembered between requests: each one finds its grant still matching the
  // accounts and profile the user has now.
  QP_CO_AWAIT_CHECK(check_grant_against_core(runtime->core, grant));
  co_return Resolved{std::move(*guard), std::move(grant)};
}

}  // namespace

void ToolRegistry::add(AgentTool tool) { tools_.push_back(std::move(tool)); }

const AgentTool* ToolRegistry::find(std::string_view name) const {
  const auto it =
      std::find_if(tools_.begin(), tools_.end(), [name](const AgentTool& t) { return t.name == name; });
  return it == tools_.end() ? nullptr : &*it;
}

std::expected<const AgentTool*, CoreError> authorize_tool(const ToolRegistry& registry, const Grant& grant,
                                                          std::string_view name) {
  const AgentTool* tool = registry.find(name);
  if (tool == nullptr) return std::unexpected(forbidden_error());
  for (bool Permissions::*needed : tool->permissions) {
    if (!(grant.permissions.*needed)) return std::unexpected(forbidden_error());
  }
  return tool;
}

std::string argument_digest(const Grant& grant, std::string_view tool, const json& arguments) {
  const json triple = json::array({grant.serialize(), tool, arguments});
  return sha256_hex(triple.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::vector<std::string> collect_call_targets(const json& arguments) {
  std::vector<std::string> targets;
  if (!arguments.is_object()) return targets;
  for (const char* name :
       {"id", "source_id", "account_id", "folder_id", "calendar_id", "addressbook_id", "list_id"}) {
    const auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) continue;
    // Decimal digits only (no sign): a positive 64-bit number, written back plain.
    const std::string_view text = it->get_ref<const std::string&>();
    std::uint64_t value = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || read.ec != std::errc() || read.ptr != text.data() + text.size() || value == 0 ||
        value > static_cast<std::uint64_t>(INT64_MAX))
      continue;
    targets.push_back(std::string(name) + ":" + std::to_string(value));
  }
  return targets;
}

bool valid_request_id_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

AgentService::AgentService(std::shared_ptr<AgentAccessRuntime> runtime,
                           std::shared_ptr<const ToolRegistry> tools)
    : runtime_(std::move(runtime)), tools_(std::move(tools)) {}

boost::asio::awaitable<std::expected<void, CoreError>> AgentService::authenticate(std::string token) {
  QP_CO_AWAIT_CHECK(resolve_grant(runtime_, std::move(token)));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<json, CoreError>> AgentService::list_tools(std::string token) {
  QP_CO_LET(auto resolved, resolve_grant(runtime_, std::move(token)));
  const Grant* grant = &resolved.grant;
  json list = json::array();
  for (const AgentTool& tool : tools_->tools()) {
    if (!authorize_tool(*tools_, *grant, tool.name)) continue;
    list.push_back(json{{"name", tool.name},
                        {"description", tool.description},
                        {"inputSchema", tool.input_schema},
                        {"annotations", tool.annotations}});
  }
  co_return json{{"tools", std::move(list)}};
}

boost::asio::awaitable<std::expected<json, CoreError>> AgentService::call_tool(std::string token,
                                                                               std::string name,
                                                                               json arguments) {
  if (name.size() > kMaxToolNameBytes) co_return std::unexpected(protocol_error(kTooLarge));
  std::string argument_text;
  try {
    argument_text = compact(arguments);
  } catch (const json::exception&) {
    co_return std::unexpected(protocol_error("Invalid request"));
  }
  if (argument_text.size() > kMaxToolArgumentBytes) co_return std::unexpected(protocol_error(kTooLarge));

  QP_CO_LET(auto resolved, resolve_grant(runtime_, std::move(token)));
  AgentJournal& journal = *runtime_->journal;
  const Grant* grant = &resolved.grant;
  auto tool = QP_CO_TRY(authorize_tool(*tools_, *grant, name));

  std::optional<std::string> request_id;
  if (tool->mutation) {
    auto id = QP_CO_TRY(tools::required_text_argument(arguments, "request_id", kMaxRequestIdBytes));
    request_id = std::move(id);
  }
  const std::string digest = argument_digest(*grant, name, arguments);
  if (request_id) {
    if (request_id->size() < 8 || !valid_request_id_chars(*request_id))
      co_return std::unexpected(protocol_error(kRequestIdForm));
    auto stored = QP_CO_TRY(lookup_receipt(journal, grant->id, *request_id, digest));
    if (stored) {
      if (auto* value = std::get_if<json>(&*stored)) co_return std::move(*value);
      co_return std::unexpected(std::get<CoreError>(std::move(*stored)));
    }
    QP_CO_CHECK(insert_receipt(journal, grant->id, *request_id, digest));
  }
  std::vector<std::string> targets = collect_call_targets(arguments);
  ToolContext context{runtime_, *grant, request_id};
  auto outcome = co_await tool->handler(std::move(arguments), std::move(context));
  // A caller that stopped waiting (a dropped or timed-out connection) abandoned the call: nothing of it is
  // recorded, so a mutation's receipt stays reserved and each repeat of its request id is told that it was
  // interrupted.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    co_return std::unexpected(interrupted_error());
  co_return finish_call(journal, *grant, name, request_id, std::move(targets), std::move(outcome));
}

}  // namespace quillpost_agents
