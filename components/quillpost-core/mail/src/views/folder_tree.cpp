/*
 * Turns a flat folder list into nested nodes by grouping the folders under their parent's id and
 * then descending from the chosen start. The groups hold pointers into the caller's list, which
 * must stay unchanged during the build. Siblings keep their input order, and a folder whose chain
 * of parents never reaches the start is left out.
 */
#include "quillpost_core/mail/views/folder_tree.hpp"

#include <map>

namespace quillpost_core::views {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Folder;
using Children = std::map<std::optional<std::int64_t>, std::vector<const Folder*>>;

// The bound never cuts a sound tree: with B under A and A at the top there are two groups, and the
// deepest call, for B, has depth 2.
std::vector<FolderNode> nodes_under(const Children& children, std::optional<std::int64_t> parent,
                                    std::size_t depth) {
  std::vector<FolderNode> nodes;
  auto found = children.find(parent);
  // The depth bound keeps a corrupt parent cycle from recursing without end.
  if (found == children.end() || depth > children.size()) return nodes;
  for (const Folder* folder : found->second) {
    FolderNode node{*folder, nodes_under(children, folder->id.value(), depth + 1)};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

std::vector<FolderNode> build_folder_tree(const std::vector<Folder>& folders, std::optional<LocalId> parent) {
  Children children;
  for (const Folder& folder : folders) {
    std::optional<std::int64_t> key;
    if (folder.parent_id) key = folder.parent_id->value();
    children[key].push_back(&folder);
  }
  std::optional<std::int64_t> start;
  if (parent) start = parent->value();
  return nodes_under(children, start, 0);
}

}  // namespace quillpost_core::views
