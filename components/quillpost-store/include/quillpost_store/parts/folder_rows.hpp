#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// The store's own operations on single folder rows: creation under an optional parent,
// renaming with the paths below, deletion of an empty folder, reads, and the shared-mailbox
// synchronisation switch.
namespace quillpost_store {

/// Refused names: empty after trimming Unicode white space, or holding "/", a C0 or C1
/// control character or DEL. The name is stored untrimmed.
bool is_valid_folder_name(std::string_view name);

/// Creates a folder (id from the never-reused allocator, remote id = its id in decimal).
/// Errors: `Invalid` "Folder name is empty or contains a separator", "Cannot create a child of
/// a virtual folder", "ID must be a positive SQLite row ID"; `NotFound` (parent not in the
/// account); `Conflict` "Folder already exists"; `Sql`, the writer's.
std::expected<quillpost_contracts::model::Folder, StoreError> create_folder(
    const Store& store, std::int64_t account_id, std::optional<std::int64_t> parent_id,
    std::string_view name);

/// Renames a folder and rewrites the full paths below it. Errors: `Invalid` "Folder name is
/// empty or contains a separator"; `NotFound`; `Conflict` "Role folders cannot be renamed",
/// "Folder already exists"; `Sql`, the writer's.
std::expected<void, StoreError> rename_folder(const Store& store, std::int64_t folder_id,
                                              std::string_view name);

/// Deletes a folder without home messages or children. Errors: `NotFound`; `Conflict` "Role
/// folders cannot be deleted", "Folder is not empty"; `Sql`, the writer's.
std::expected<void, StoreError> delete_empty_folder(const Store& store, std::int64_t folder_id);

/// One folder by id. Errors: `NotFound`, `Sql`, the reader pool's.
std::expected<quillpost_contracts::model::Folder, StoreError> get_folder(const Store& store,
                                                                         std::int64_t folder_id);

/// One folder by account and server id (the revision is ignored). Errors: `NotFound`, `Sql`.
std::expected<quillpost_contracts::model::Folder, StoreError> find_folder_by_remote_id(
    const Store& store, const quillpost_contracts::identity::RemoteRef& remote);

/// Switches synchronisation of every shared folder of the named folder's owner in its account;
/// switching on clears their sync tokens. Errors: `NotFound`, `Invalid` "ID must be a positive
/// SQLite row ID", `Sql`, the writer's.
std::expected<void, StoreError> set_shared_folder_sync(const Store& store, std::int64_t folder_id,
                                                       bool enabled);

}  // namespace quillpost_store
