#pragma once
// The tools that organise one message at a time within a grant: mail_set_flags (read and flagged marks),
// mail_move (into a folder of the same account), mail_archive and mail_trash (into the account's Archive
// or Trash folder). Nothing here deletes a message. Each hands one change to the core, which records it
// for the server; the answer says the change was recorded, not that the server applied it.

#include <span>
#include <string_view>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_contracts/model/folder.hpp"

namespace quillpost_agents::tools {

namespace texts {
inline constexpr std::string_view kMoveRule =
    "Agent moves must stay in the same account and use a real folder";
inline constexpr std::string_view kNoTargetFolder = "Synchronize the target folder first";
}  // namespace texts

/// The first of `folders`, in the order given, that has `role` and is not virtual; nullptr when there is
/// none. The destination of mail_archive (the archive role) and mail_trash (the trash role).
const quillpost_contracts::model::Folder* find_target_folder(
    std::span<const quillpost_contracts::model::Folder> folders, quillpost_contracts::model::FolderRole role);

/// Adds the organising tools to the registry.
void add_mail_organising_tools(ToolRegistry& registry);

}  // namespace quillpost_agents::tools
