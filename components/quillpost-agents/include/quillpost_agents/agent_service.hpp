#pragma once
// The agent service: what an agent's request may do once its bearer token resolves to a grant. Every
// operation holds the agent lock from the token's resolution to its last journal write, the run of a tool
// included, so agent requests and the settings window's agent commands are served one at a time, first
// come first served.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_access_runtime.hpp"
#include "quillpost_agents/grant.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents {

inline constexpr std::size_t kMaxToolNameBytes = 100;
inline constexpr std::size_t kMaxToolArgumentBytes = 6'291'456;

/// What a tool is given to run with. The journal is locked for the whole run.
struct ToolContext {
  std::shared_ptr<AgentAccessRuntime> runtime;
  Grant grant;
  /// The request identifier of a mutation; none for read-only tools.
  std::optional<std::string> request_id;
};

/// A tool body. A plain function (or a lambda that captures nothing): what it needs comes through the
/// context.
using ToolHandler = boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>> (*)(
    nlohmann::json arguments, ToolContext context);

/// One tool of the catalogue.
struct AgentTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json{{"type", "object"}};
  nlohmann::json annotations = nlohmann::json::object();
  /// The grant permissions the tool needs, all of them.
  std::vector<bool Permissions::*> permissions;
  /// Mutations need a request identifier and run at most once per identifier (receipts).
  bool mutation = false;
  ToolHandler handler = nullptr;
};

/// The tools agents may call, in catalogue order. The mail, calendar and contact tools register here.
class ToolRegistry {
 public:
  void add(AgentTool tool);
  const AgentTool* find(std::string_view name) const;
  const std::vector<AgentTool>& tools() const { return tools_; }

 private:
  std::vector<AgentTool> tools_;
};

/// Whether the grant may call the tool: forbidden for an unknown tool and for a missing permission alike.
std::expected<const AgentTool*, quillpost_core::CoreError> authorize_tool(const ToolRegistry& registry,
                                                                          const Grant& grant,
                                                                          std::string_view name);

/// The digest of a call: SHA-256 of the compact JSON array [grant value form, tool name, arguments].
std::string argument_digest(const Grant& grant, std::string_view tool, const nlohmann::json& arguments);

/// The targets a call's audit entry records: looks at the arguments "id", "source_id", "account_id",
/// "folder_id", "calendar_id", "addressbook_id" and "list_id", in this order; each whose value is a text of
/// a valid local row id (digits only, 1 to 2^63-1) adds "name:number", the number without leading zeros.
/// Arguments that are not an object give no targets. A text such as "+5" names no row to the tools, which
/// refuse it, so the audit does not name row 5 as acted on.
std::vector<std::string> collect_call_targets(const nlohmann::json& arguments);

/// Whether every byte is an ASCII letter or digit, "-", ".", ":" or "_" (true for the empty text; the
/// length of a request identifier is checked on its own).
bool valid_request_id_chars(std::string_view text);

class AgentService {
 public:
  AgentService(std::shared_ptr<AgentAccessRuntime> runtime, std::shared_ptr<const ToolRegistry> tools);

  /// Errors: forbidden (wrong form, unknown, revoked, or a grant that no longer matches the core's accounts
  /// and profile), journal unavailable, the core's listing and storage errors.
  boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> authenticate(std::string token);
  /// {"tools": [...]} of the tools this grant may call. Errors: as authenticate.
  boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>> list_tools(
      std::string token);
  /// Runs one tool. Mutations replay their stored outcome for a repeated request identifier and are
  /// refused ("Conflict") for the same identifier with other arguments. Errors: as authenticate, "Agent
  /// request exceeds its size limit", "Required string field is missing", "String field exceeds its limit",
  /// "request_id must contain 8 to 128 characters", the receipt errors of the journal, and the tool's own.
  boost::asio::awaitable<std::expected<nlohmann::json, quillpost_core::CoreError>> call_tool(
      std::string token, std::string name, nlohmann::json arguments);

  const std::shared_ptr<AgentAccessRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<AgentAccessRuntime> runtime_;
  std::shared_ptr<const ToolRegistry> tools_;
};

}  // namespace quillpost_agents
