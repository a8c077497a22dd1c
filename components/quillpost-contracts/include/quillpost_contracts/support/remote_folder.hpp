#pragma once
// A mail folder as the server lists it.

#include <optional>
#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One element of a folder listing. Not the stored `Folder`: the store turns it into one (and
/// counts the messages itself rather than taking `counts`). Folders of the account's own mailbox
/// are reported with `is_shared` and `is_virtual` false and all nine rights true, which is also
/// what a default-constructed value holds.
struct RemoteFolder {
  /// The folder on the server: account, the server's identity of the folder, revision marker.
  identity::RemoteRef remote;
  /// The folder's own name.
  std::string name;
  /// The path from the root of the account's tree.
  std::string full_path;
  /// Absent for a top-level folder.
  std::optional<identity::RemoteRef> parent;
  /// The owner of a folder of another person's mailbox.
  std::optional<std::string> owner;
  model::FolderCounts counts;
  bool is_shared = false;
  bool can_write = true;
  bool can_mark_seen = true;
  bool can_mark_keywords = true;
  bool can_add_items = true;
  bool can_submit = true;
  bool can_remove_items = true;
  bool can_create_child = true;
  bool can_rename = true;
  bool can_delete = true;
  /// A folder that exists only locally.
  bool is_virtual = false;
  bool is_subscribed = true;
  /// The folder's role in the account's own mailbox.
  std::optional<model::FolderRole> role;
  /// The role of a shared mailbox's folder in its owner's mailbox.
  std::optional<model::FolderRole> shared_role;

  friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
  friend constexpr auto describe(std::type_identity<RemoteFolder>) {
    using R = RemoteFolder;
    return reflect::record<R>(
        {"RemoteFolder", reflect::kSupportModule}, reflect::field("remote", &R::remote),
        reflect::field("name", &R::name), reflect::field("full_path", &R::full_path),
        reflect::field("parent", &R::parent), reflect::field("owner", &R::owner),
        reflect::field("counts", &R::counts), reflect::field("is_shared", &R::is_shared),
        reflect::field("can_write", &R::can_write), reflect::field("can_mark_seen", &R::can_mark_seen),
        reflect::field("can_mark_keywords", &R::can_mark_keywords),
        reflect::field("can_add_items", &R::can_add_items), reflect::field("can_submit", &R::can_submit),
        reflect::field("can_remove_items", &R::can_remove_items),
        reflect::field("can_create_child", &R::can_create_child),
        reflect::field("can_rename", &R::can_rename), reflect::field("can_delete", &R::can_delete),
        reflect::field("is_virtual", &R::is_virtual), reflect::field("is_subscribed", &R::is_subscribed),
        reflect::field("role", &R::role), reflect::field("shared_role", &R::shared_role));
  }
};

}  // namespace quillpost_contracts::support
