/*
 * Agent tools set the read and flagged marks of one message or move it to another folder. Each
 * tool first resolves the message through authorized_message, which supplies the core, the id and
 * the stored row used afterwards. The archive and trash tools look up a folder by role, while
 * mail_move takes a folder id. These three meet in one helper that applies the account rule and
 * queues the move, and the target has to pass the grant's scope check before it gets there.
 */
#include "quillpost_agents/tools/mail_organising.hpp"

#include <optional>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/message_flags.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_contracts::model::FolderRole;
using quillpost_core::CoreError;

// An optional mark: absent or null leaves it unchanged.
std::expected<std::optional<bool>, CoreError> optional_mark(const json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  // An empty optional means no change, which differs from false: a null seen leaves the mark
  // alone, while false clears it.
  if (it == arguments.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean())
    return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  return std::optional<bool>(it->get<bool>());
}

// The last step of every move tool. It does not look at the grant, so a caller must have
// authorized both the message and the target before.
ToolOutcome moved(quillpost_core::Core core, LocalId message, quillpost_contracts::model::Folder target,
                  LocalId message_account) {
  // A message of account 1 can't go to a folder of account 2, and a virtual folder is refused even
  // within the same account.
  if (target.account_id != message_account || target.is_virtual) {
    co_return std::unexpected(protocol_error(texts::kMoveRule));
  }
  // The parentheses select the count-and-value constructor: one element, equal to the message id.
  std::vector<LocalId> ids(1, message);
  QP_CO_LET(auto job, quillpost_core::mail_actions::move_messages(core, std::move(ids), target.id));
  // The move may give back no job, in which case job_id is null.
  co_return json{{"id", message.to_string()},
                 {"job_id", job ? json(job->id.to_string()) : json(nullptr)},
                 {"status", "queued"}};
}

ToolOutcome mail_set_flags(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id", "seen", "flagged"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  auto seen = QP_CO_TRY(optional_mark(arguments, "seen"));
  // Both marks are parsed before anything is written, so a valid seen next to a malformed flagged
  // changes neither.
  auto flagged = QP_CO_TRY(optional_mark(arguments, "flagged"));
  quillpost_contracts::support::FlagsPatch patch;
  // Arguments holding just the id and seen true give a patch with seen set and flagged empty.
  patch.seen = seen;
  patch.flagged = flagged;
  std::vector<LocalId> ids(1, item.id);
  QP_CO_AWAIT_CHECK(quillpost_core::set_message_flags(item.core, std::move(ids), patch));
  co_return json{{"id", item.id.to_string()}, {"status", "saved"}};
}

ToolOutcome mail_move(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id", "folder_id"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  auto folder_id = QP_CO_TRY(required_local_id(arguments, "folder_id"));
  // The scope check also returns the folder, whose account and virtual mark are needed for the
  // rule in moved.
  QP_CO_LET(auto target, check_item_scope(item.core, context.grant, folder_id));
  co_return co_await moved(item.core, item.id, std::move(target), item.row.account_id);
}

// Finds the target within the message's own account. The arguments and context are taken by value
// because a coroutine can outlive the caller's temporaries across a suspension.
ToolOutcome move_to_role(json arguments, ToolContext context, FolderRole role) {
  QP_CO_CHECK(check_argument_keys(arguments, {"id"}));
  QP_CO_LET(auto item, authorized_message(arguments, context));
  const LocalId account = item.row.account_id;
  QP_CO_LET(auto folders, quillpost_core::list_folders(item.core, account));
  // The pointer refers into folders, which therefore has to stay alive and unchanged while chosen
  // is used.
  const quillpost_contracts::model::Folder* chosen = find_target_folder(folders, role);
  if (chosen == nullptr) co_return std::unexpected(protocol_error(texts::kNoTargetFolder));
  // Having the right role does not put a folder inside the grant, so the chosen one is checked
  // like an id given by the caller.
  QP_CO_LET(auto target, check_item_scope(item.core, context.grant, chosen->id));
  co_return co_await moved(item.core, item.id, std::move(target), account);
}

ToolOutcome mail_archive(json arguments, ToolContext context) {
  co_return co_await move_to_role(std::move(arguments), std::move(context), FolderRole::Archive);
}

ToolOutcome mail_trash(json arguments, ToolContext context) {
  co_return co_await move_to_role(std::move(arguments), std::move(context), FolderRole::Trash);
}

}  // namespace

// The first match in list order wins. With a virtual Trash, then Trash 7, then Trash 9, the result
// points to 7. It points into the caller's span, and null means that no real folder has the role.
const quillpost_contracts::model::Folder* find_target_folder(
    std::span<const quillpost_contracts::model::Folder> folders, FolderRole role) {
  // Iterating by reference matters: the address of a loop copy would dangle after the return.
  for (const auto& folder : folders) {
    if (folder.role == role && !folder.is_virtual) return &folder;
  }
  return nullptr;
}

void add_mail_organising_tools(ToolRegistry& registry) {
  // Null is allowed in the schema because optional_mark reads it as no change.
  const json mark = json{{"type", json::array({"boolean", "null"})}};
  // Archive and trash share this schema, as both take nothing but the message id.
  const json one_message = object_schema({{"id", id_property("The message.")}}, {"id"});
  registry.add(mutating_tool(
      "mail_set_flags", "Set explicit read/flagged values for one message.",
      object_schema({{"id", id_property("The message.")}, {"seen", mark}, {"flagged", mark}}, {"id"}),
      {&Permissions::organize}, false, &mail_set_flags));
  registry.add(mutating_tool(
      "mail_move", "Durably move one message into an authorized folder of the same account.",
      object_schema({{"id", id_property("The message.")}, {"folder_id", id_property("The target folder.")}},
                    {"id", "folder_id"}),
      {&Permissions::organize}, false, &mail_move));
  registry.add(mutating_tool("mail_archive", "Durably move one message into its authorized Archive folder.",
                             one_message, {&Permissions::organize}, false, &mail_archive));
  registry.add(mutating_tool("mail_trash", "Move one message to authorized Trash. Never permanently delete.",
                             one_message, {&Permissions::organize}, true, &mail_trash));
}

}  // namespace quillpost_agents::tools
