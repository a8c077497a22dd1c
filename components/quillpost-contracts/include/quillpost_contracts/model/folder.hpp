#pragma once
// Mail folders, their roles and their message counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// The special role a folder plays in a mailbox.
enum class FolderRole : std::uint8_t {
  Inbox,
  Drafts,
  Sent,
  Junk,
  Trash,
  Archive,
  Outbox,
  All,
  Flagged,
  Important
};

constexpr auto describe(std::type_identity<FolderRole>) {
  return reflect::enumeration<FolderRole>(
      {"FolderRole", reflect::kModelModule},
      {"Inbox", "Drafts", "Sent", "Junk", "Trash", "Archive", "Outbox", "All", "Flagged", "Important"},
      reflect::Rename::lower_case);
}

/// The lower-case role name that JSON and the store's role columns use ("inbox", "all", …).
std::string_view to_store_text(FolderRole role);
/// The role a lower-case name stands for, byte for byte ("Inbox" is no role name).
std::optional<FolderRole> folder_role_from_store_text(std::string_view text);

/// The store's own count of a folder's messages.
struct FolderCounts {
  std::uint32_t total = 0;
  /// Never exceeds `total`.
  std::uint32_t unread = 0;

  friend bool operator==(const FolderCounts&, const FolderCounts&) = default;
  friend constexpr auto describe(std::type_identity<FolderCounts>) {
    using C = FolderCounts;
    return reflect::record<C>({"FolderCounts", reflect::kModelModule}, reflect::field("total", &C::total),
                              reflect::field("unread", &C::unread));
  }
};

/// The server's access rights on a folder of another person's mailbox, one per right the
/// server states ("read" has no field of its own).
struct SharedFolderRights {
  bool add_items = false;
  bool remove_items = false;
  bool mark_seen = false;
  bool mark_keywords = false;
  bool create_child = false;
  bool rename = false;
  bool remove = false;
  bool submit = false;
};

/// One mail folder of one account.
///
/// The twelve fields from `shared_role` to `can_delete` may be missing on input; a missing
/// one reads as absent or false, so a record that states no rights grants none.
struct Folder {
  identity::LocalId id;
  identity::LocalId account_id;
  /// Absent for a top-level folder.
  std::optional<identity::LocalId> parent_id;
  /// The last step of `full_path`.
  std::string name;
  /// Unique per account; a child created by the store is the parent's path, "/" and its name.
  std::string full_path;
  /// The role in the account's own mailbox; always absent on a shared folder.
  std::optional<FolderRole> role;
  /// For a folder of another person's mailbox: its role in that mailbox.
  std::optional<FolderRole> shared_role;
  /// For a folder of another person's mailbox: the owner's address (compared without regard to
  /// ASCII case).
  std::optional<std::string> owner;
  bool is_shared = false;
  /// True when at least one of adding, removing, creating children, renaming or deleting is allowed.
  bool can_write = false;
  bool can_mark_seen = false;
  bool can_mark_keywords = false;
  bool can_add_items = false;
  /// The user may send as or on behalf of the mailbox the folder belongs to.
  bool can_submit = false;
  bool can_remove_items = false;
  bool can_create_child = false;
  bool can_rename = false;
  bool can_delete = false;
  /// The folder on its server; a virtual folder carries its own id in decimal as `remote_id`.
  identity::RemoteRef remote;
  /// The provider's opaque synchronisation state; absent before the first synchronisation.
  std::optional<std::string> sync_token;
  FolderCounts counts;
  bool is_subscribed = false;
  /// Exists only in the store (the local Outbox).
  bool is_virtual = false;

  /// Gives every right, `can_submit` included (a folder of the account's own mailbox).
  void grant_all_rights();
  /// Sets the rights of a shared folder from the server's rights; `can_write` follows the
  /// structural rights only (seen and keyword rights alone leave a folder read-only).
  void set_shared_rights(const SharedFolderRights& rights);

  /// The folder plays `wanted` in the account's own mailbox (shared folders never do).
  bool has_own_role(FolderRole wanted) const { return !is_shared && role == wanted; }
  /// A folder that draft revisions may be saved into: role (or shared role) drafts, not
  /// virtual, and open to adding messages.
  bool accepts_drafts() const;

  friend bool operator==(const Folder&, const Folder&) = default;
  friend constexpr auto describe(std::type_identity<Folder>) {
    using F = Folder;
    constexpr auto d = reflect::kDefaultWhenMissing;
    return reflect::record<F>(
        {"Folder", reflect::kModelModule}, reflect::field("id", &F::id),
        reflect::field("account_id", &F::account_id), reflect::field("parent_id", &F::parent_id),
        reflect::field("name", &F::name), reflect::field("full_path", &F::full_path),
        reflect::field("role", &F::role), reflect::field("shared_role", &F::shared_role, d),
        reflect::field("owner", &F::owner, d), reflect::field("is_shared", &F::is_shared, d),
        reflect::field("can_write", &F::can_write, d), reflect::field("can_mark_seen", &F::can_mark_seen, d),
        reflect::field("can_mark_keywords", &F::can_mark_keywords, d),
        reflect::field("can_add_items", &F::can_add_items, d),
        reflect::field("can_submit", &F::can_submit, d),
        reflect::field("can_remove_items", &F::can_remove_items, d),
        reflect::field("can_create_child", &F::can_create_child, d),
        reflect::field("can_rename", &F::can_rename, d), reflect::field("can_delete", &F::can_delete, d),
        reflect::field("remote", &F::remote), reflect::field("sync_token", &F::sync_token),
        reflect::field("counts", &F::counts), reflect::field("is_subscribed", &F::is_subscribed),
        reflect::field("is_virtual", &F::is_virtual));
  }
};

/// Text of the refusal to save a draft revision when the account has no usable drafts folder.
inline constexpr std::string_view kSyncDraftsFolderFirst = "Synchronize this account's Drafts folder first";

}  // namespace quillpost_contracts::model
