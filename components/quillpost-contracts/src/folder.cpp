/*
 * Converts folder roles to and from stored text and sets the rights on a folder, either all at
 * once or from the rights granted on a shared one. accepts_drafts then reads those rights along
 * with the role.
 */
#include "quillpost_contracts/model/folder.hpp"

#include <array>
#include <cstddef>

namespace quillpost_contracts::model {
namespace {

// Must follow the order of FolderRole, because both conversions use the position as the enum
// value.
constexpr std::array<std::string_view, 10> kRoleNames{"inbox",   "drafts", "sent", "junk",    "trash",
                                                      "archive", "outbox", "all",  "flagged", "important"};

}  // namespace

std::string_view to_store_text(FolderRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::optional<FolderRole> folder_role_from_store_text(std::string_view text) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == text) return static_cast<FolderRole>(i);
  }
  return std::nullopt;
}

void Folder::grant_all_rights() {
  can_write = can_mark_seen = can_mark_keywords = can_add_items = can_submit = true;
  can_remove_items = can_create_child = can_rename = can_delete = true;
}

void Folder::set_shared_rights(const SharedFolderRights& rights) {
  can_add_items = rights.add_items;
  can_remove_items = rights.remove_items;
  can_mark_seen = rights.mark_seen;
  can_mark_keywords = rights.mark_keywords;
  can_create_child = rights.create_child;
  can_rename = rights.rename;
  can_delete = rights.remove;
  can_submit = rights.submit;
  // Derived from the rights that change contents or structure. Marking and submitting do not
  // count, so a folder with only mark_seen granted has can_write false.
  can_write =
      rights.add_items || rights.remove_items || rights.create_child || rights.rename || rights.remove;
}

bool Folder::accepts_drafts() const {
  // A shared folder is judged by shared_role alone; its role is not consulted.
  const bool drafts = is_shared ? shared_role == FolderRole::Drafts : role == FolderRole::Drafts;
  return drafts && !is_virtual && can_add_items;
}

}  // namespace quillpost_contracts::model
