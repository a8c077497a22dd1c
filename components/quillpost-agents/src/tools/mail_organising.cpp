#include "quillpost_agents/tools/mail_organising.hpp"

#include <optional>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/listings.hpp"
#include "quillpost_core/message_flags.hpp"
#include "quillpost_core/views/mail_actions.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_contracts::model::FolderRole;
using quillpost_core::CoreError;
using Outcome = boost::asio::awaitable<std::expected<json, CoreError>>;

// An optional mark: absent or null leaves it unchanged.
std::expected<std::optional<bool>, CoreError> optional_mark(const json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean())
    return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  return std::optional<bool>(it->get<bool>());
}

Outcome moved(quillpost_core::Core core, LocalId message, quillpost_contracts::model::Folder target,
              LocalId message_account) {
  if (target.account_id != message_account || target.is_virtual) {
    co_return std::unexpected(protocol_error(texts::kMoveRule));
  }
  std::vector<LocalId> ids(1, message);
  auto job = co_await quillpost_core::mail_actions::move_messages(core, std::move(ids), target.id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return json{{"id", message.to_string()},
                 {"job_id", *job ? json((*job)->id.to_string()) : json(nullptr)},
                 {"status", "queued"}};
}

Outcome mail_set_flags(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"id", "seen", "flagged"}); !keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  auto id = required_local_id(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto item = co_await authorize_item(*core, context.grant, *id);
  if (!item) co_return std::unexpected(std::move(item.error()));
  auto seen = optional_mark(arguments, "seen");
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  auto flagged = optional_mark(arguments, "flagged");
  if (!flagged) co_return std::unexpected(std::move(flagged.error()));
  quillpost_contracts::support::FlagsPatch patch;
  patch.seen = *seen;
  patch.flagged = *flagged;
  std::vector<LocalId> ids(1, *id);
  auto saved = co_await quillpost_core::set_message_flags(*core, std::move(ids), patch);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return json{{"id", id->to_string()}, {"status", "saved"}};
}

Outcome mail_move(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"id", "folder_id"}); !keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  auto id = required_local_id(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto item = co_await authorize_item(*core, context.grant, *id);
  if (!item) co_return std::unexpected(std::move(item.error()));
  auto folder_id = required_local_id(arguments, "folder_id");
  if (!folder_id) co_return std::unexpected(std::move(folder_id.error()));
  auto target = co_await check_item_scope(*core, context.grant, *folder_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await moved(*core, *id, std::move(*target), item->account_id);
}

Outcome move_to_role(json arguments, ToolContext context, FolderRole role) {
  if (auto keys = check_argument_keys(arguments, {"id"}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto id = required_local_id(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto item = co_await authorize_item(*core, context.grant, *id);
  if (!item) co_return std::unexpected(std::move(item.error()));
  auto folders = co_await quillpost_core::list_folders(*core, item->account_id);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  std::optional<LocalId> chosen;
  for (const auto& folder : *folders) {
    if (folder.account_id == item->account_id && folder.role == role && !folder.is_virtual) {
      chosen = folder.id;
      break;
    }
  }
  if (!chosen) co_return std::unexpected(protocol_error(texts::kNoTargetFolder));
  auto target = co_await check_item_scope(*core, context.grant, *chosen);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await moved(*core, *id, std::move(*target), item->account_id);
}

Outcome mail_archive(json arguments, ToolContext context) {
  co_return co_await move_to_role(std::move(arguments), std::move(context), FolderRole::Archive);
}

Outcome mail_trash(json arguments, ToolContext context) {
  co_return co_await move_to_role(std::move(arguments), std::move(context), FolderRole::Trash);
}

json mutation_annotations(bool destructive) {
  return json{{"readOnlyHint", false},
              {"destructiveHint", destructive},
              {"idempotentHint", true},
              {"openWorldHint", false}};
}

}  // namespace

void add_mail_organising_tools(ToolRegistry& registry) {
  const json mark = json{{"type", json::array({"boolean", "null"})}};
  registry.add(AgentTool{
      .name = "mail_set_flags",
      .description = "Set explicit read/flagged values for one message.",
      .input_schema =
          object_schema({{"id", id_property("The message.")}, {"seen", mark}, {"flagged", mark}}, {"id"}),
      .annotations = mutation_annotations(false),
      .permissions = {&Permissions::organize},
      .mutation = true,
      .handler = &mail_set_flags});
  registry.add(
      AgentTool{.name = "mail_move",
                .description = "Durably move one message into an authorized folder of the same account.",
                .input_schema = object_schema(
                    {{"id", id_property("The message.")}, {"folder_id", id_property("The target folder.")}},
                    {"id", "folder_id"}),
                .annotations = mutation_annotations(false),
                .permissions = {&Permissions::organize},
                .mutation = true,
                .handler = &mail_move});
  registry.add(AgentTool{.name = "mail_archive",
                         .description = "Durably move one message into its authorized Archive folder.",
                         .input_schema = object_schema({{"id", id_property("The message.")}}, {"id"}),
                         .annotations = mutation_annotations(false),
                         .permissions = {&Permissions::organize},
                         .mutation = true,
                         .handler = &mail_archive});
  registry.add(AgentTool{.name = "mail_trash",
                         .description = "Move one message to authorized Trash. Never permanently delete.",
                         .input_schema = object_schema({{"id", id_property("The message.")}}, {"id"}),
                         .annotations = mutation_annotations(true),
                         .permissions = {&Permissions::organize},
                         .mutation = true,
                         .handler = &mail_trash});
}

}  // namespace quillpost_agents::tools
