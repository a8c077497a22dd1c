#pragma once
// The folder tree of the folder pane.

#include <optional>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/mail/views/message_query.hpp"

namespace quillpost_core::views {

struct FolderNode {
  quillpost_contracts::model::Folder folder;
  std::vector<FolderNode> children;

  friend bool operator==(const FolderNode&, const FolderNode&) = default;
  friend constexpr auto describe(std::type_identity<FolderNode>) {
    namespace r = quillpost_contracts::reflect;
    using N = FolderNode;
    return r::record<N>({"FolderNode", kViewsModule}, r::field("folder", &N::folder),
                        r::field("children", &N::children));
  }
};

/// The nodes under `parent` (the roots when absent), siblings in the order of `folders`. A folder whose
/// parent is not in the list is left out with its descendants. Never fails.
std::vector<FolderNode> build_folder_tree(const std::vector<quillpost_contracts::model::Folder>& folders,
                                          std::optional<quillpost_contracts::identity::LocalId> parent);

}  // namespace quillpost_core::views
