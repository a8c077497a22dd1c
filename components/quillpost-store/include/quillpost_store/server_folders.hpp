#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::remote {

/// Applies an account's complete server folder list in one write transaction: checks the list
/// as a whole, performs the one-time JMAP id upgrade, inserts and updates folder rows (new ids
/// from the never-reused allocator), links parents, and removes the account's server folders
/// that the list no longer names together with the messages only they held. Vanished folders
/// are kept for a later application while the account has outbound work that may still need
/// them, or while one of their messages is held by local work. Returns the account's
/// non-virtual folders as stored afterwards.
/// Errors: `Invalid` "Too many server folders", "Remote reference crosses an account boundary
/// or is invalid", "Invalid or duplicate server folder", "Cyclic or overly deep server
/// folders", "Server folder parent is missing", "Server sync cannot overwrite Local Folders",
/// "ID must be a positive SQLite row ID"; `Conflict` "Finish pending mail work before the JMAP
/// ID upgrade", "Cached search terms need reconciliation before deletion"; `NotFound`; `Json`
/// (a shared-folder setting that is not a boolean); `Sql`, the writer's.
std::expected<std::vector<quillpost_contracts::model::Folder>, StoreError> apply_server_folders(
    const Store& store, std::int64_t account_id,
    const std::vector<quillpost_contracts::support::RemoteFolder>& folders);

}  // namespace quillpost_store::remote
