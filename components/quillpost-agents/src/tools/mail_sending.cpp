#include "quillpost_agents/tools/mail_sending.hpp"

#include <optional>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/drafting.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_contracts::DateTime;
using quillpost_core::CoreError;
using Outcome = boost::asio::awaitable<std::expected<json, CoreError>>;

// "send_at": absent or null is as soon as possible; else an RFC 3339 time, converted to UTC.
std::expected<std::optional<DateTime>, CoreError> optional_send_at(const json& arguments) {
  const auto it = arguments.find("send_at");
  if (it == arguments.end() || it->is_null()) return std::optional<DateTime>();
  if (!it->is_string())
    return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  auto parsed = quillpost_contracts::json::parse_date_time(it->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  return std::optional<DateTime>(*parsed);
}

Outcome mail_send(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id", "revision", "send_at"}));
  auto send_at = QP_CO_TRY(optional_send_at(arguments));
  auto id = QP_CO_TRY(required_local_id(arguments, "id"));
  auto revision = QP_CO_TRY(read_draft_revision(arguments));
  co_return co_await request_send(std::move(context), id, revision, send_at);
}

Outcome mail_send_status(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id"}));
  auto id = QP_CO_TRY(required_local_id(arguments, "id"));
  auto core = QP_CO_TRY(tool_core(context));
  if (!context.runtime->journal) co_return std::unexpected(journal_unavailable());
  auto own = QP_CO_TRY(submission_exists(*context.runtime->journal, context.grant, id));
  // The agent follows its own send even once the draft left the folders of its grant.
  if (!own) {
    QP_CO_AWAIT_CHECK(authorize_item(core, context.grant, id));
  }
  co_return co_await send_status(core, std::move(context.grant), id);
}

}  // namespace

void add_mail_sending_tools(ToolRegistry& registry) {
  registry.add(AgentTool{
      .name = "mail_send",
      .description =
          "Ask to send one saved draft at the exact revision you read, now or at send_at. Depending on the "
          "connection's policy the person approves it in Quillpost first (status pending_approval) or it is "
          "queued at once for allowed recipients. A queued message is not a delivered one; follow it with "
          "mail_send_status and leave failed or uncertain sends to the person instead of sending again.",
      .input_schema = object_schema(
          {{"id", id_property("The saved draft.")},
           {"revision", json{{"type", "integer"},
                             {"minimum", 1},
                             {"maximum", 4294967295U},
                             {"description", "The draft revision you read."}}},
           {"send_at", json{{"type", json::array({"string", "null"})},
                            {"format", "date-time"},
                            {"description", "When to send (RFC 3339); null or absent sends at once."}}}},
          {"id", "revision"}),
      .annotations = json{{"readOnlyHint", false},
                          {"destructiveHint", false},
                          {"idempotentHint", true},
                          {"openWorldHint", true}},
      .permissions = {&Permissions::send},
      .mutation = true,
      .handler = &mail_send});
  registry.add(
      AgentTool{.name = "mail_send_status",
                .description = "The state of a draft's send: not_queued, queued, server_accepted or "
                               "uncertain_or_failed. delivery_guaranteed is always false.",
                .input_schema = object_schema({{"id", id_property("The draft that was sent.")}}, {"id"}),
                .annotations = read_only_annotations(),
                .permissions = {&Permissions::send},
                .handler = &mail_send_status});
}

}  // namespace quillpost_agents::tools
