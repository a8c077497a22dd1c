// The settings window's agent-access commands: each hands the calling window's label and its arguments to
// the agent commands, then answers their result as a plain JSON value.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "bodies.hpp"
#include "bridge_state.hpp"
#include "call.hpp"
#include "quillpost_agents/agent_commands.hpp"
#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_ipc::commands {

namespace {

namespace agents = quillpost_agents::commands;
using Runtime = std::shared_ptr<quillpost_agents::AgentAccessRuntime>;

Runtime agents_of(Call& call) {
  auto runtime = call.state().agents();
  if (!runtime) call.reject_text(missing_runtime_text(call.command()));
  return runtime;
}

/// Answers the agent commands' document as a plain JSON value: compact, its object members in ascending
/// order of their names.
void answer_management(Call& call, const agents::Result& result) {
  if (!result) return call.reject(result.error());
  auto value = quillpost_contracts::json::from_tree<quillpost_contracts::model::JsonValue>(*result);
  if (!value) {
    return call.reject(quillpost_core::protocol_error(quillpost_agents::texts::kInvalidManagementResponse));
  }
  std::string text;
  quillpost_contracts::json::write_json(text, *value);
  call.resolve_json(std::move(text));
}

/// The grant input as the agent commands read it (the argument reader already parsed it once); a text that
/// does not convert is handed over discarded, and the command refuses it.
nlohmann::json input_value(const JsonArg<quillpost_contracts::model::JsonValue>& input) {
  return quillpost_contracts::json::parse_limited_or_discarded(input.text);
}

}  // namespace

boost::asio::awaitable<void> agents_status(Call call) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result = co_await agents::agents_status(std::move(runtime), call.window());
  answer_management(call, result);
}

boost::asio::awaitable<void> agents_connection(Call call, std::string id) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result = co_await agents::agents_connection(std::move(runtime), call.window(), std::move(id));
  answer_management(call, result);
}

boost::asio::awaitable<void> agents_rotate_token(Call call, std::string id) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result = co_await agents::agents_rotate_token(std::move(runtime), call.window(), std::move(id));
  answer_management(call, result);
}

boost::asio::awaitable<void> agents_create_grant(Call call,
                                                 JsonArg<quillpost_contracts::model::JsonValue> input) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result = co_await agents::agents_create_grant(std::move(runtime), call.window(), input_value(input));
  answer_management(call, result);
}

boost::asio::awaitable<void> agents_update_grant(Call call, std::string id,
                                                 JsonArg<quillpost_contracts::model::JsonValue> input) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result = co_await agents::agents_update_grant(std::move(runtime), call.window(), std::move(id),
                                                     input_value(input));
  answer_management(call, result);
}

boost::asio::awaitable<void> agents_revoke_grant(Call call, std::string id) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result = co_await agents::agents_revoke_grant(std::move(runtime), call.window(), std::move(id));
  answer_management(call, result);
}

boost::asio::awaitable<void> agents_repair_journal(Call call) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result = co_await agents::agents_repair_journal(std::move(runtime), call.window());
  answer_management(call, result);
}

boost::asio::awaitable<void> agents_review_approval(Call call, std::string id, bool approve) {
  auto runtime = agents_of(call);
  if (!runtime) co_return;
  auto result =
      co_await agents::agents_review_approval(std::move(runtime), call.window(), std::move(id), approve);
  answer_management(call, result);
}

}  // namespace quillpost_ipc::commands
