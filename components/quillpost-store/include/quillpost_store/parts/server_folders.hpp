#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/server_id_upgrade.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::remote {

/// Applies an account's complete server folder list in one write transaction: checks the list
/// as a whole, carries out the provider's one-time `upgrade` of the stored ids (when given and a
/// stored folder id still has the old form), inserts and updates folder rows (new ids
/// from the never-reused allocator) and links parents. It never deletes: a stored folder the list
/// leaves out keeps its row, messages and counts (the sync pass turns a subscribed one's messages
/// into removals, and `prune_removed_folders` removes it once empty). Returns the account's
/// non-virtual folders as stored afterwards.
/// Errors: `Invalid` "Too many server folders", "Remote reference crosses an account boundary
/// or is invalid", "Invalid or duplicate server folder", "Cyclic or overly deep server
/// folders", "Server folder parent is missing", "Server sync cannot overwrite Local Folders",
/// "ID must be a positive SQLite row ID", "Invalid server ID upgrade" (an empty current form, or a
/// prefix that does not begin with it); `Conflict` "Finish pending mail work before the JMAP ID
/// upgrade" (the upgrade while the account has an unfinished local operation or job); `NotFound`;
/// `Json` (a shared-folder setting that is not a boolean); `Sql`, the writer's.
std::expected<std::vector<quillpost_contracts::model::Folder>, StoreError> apply_server_folders(
    const Store& store, std::int64_t account_id,
    const std::vector<quillpost_contracts::support::RemoteFolder>& folders,
    const std::optional<quillpost_contracts::support::ServerIdUpgrade>& upgrade = std::nullopt);

/// Removes, in one write transaction, the account's non-virtual folders whose server id is not in
/// `listed` (the server ids of every folder the server lists now) and that are empty leaves: no child
/// folder, no message and no membership. A parent emptied that way goes in the next pass. Nothing is
/// removed while a job touching the account is unfinished or a local operation of the account is
/// pending or in flight. Removed ids are never handed out again; one notice (folders, removed) names
/// them all in the order they went. Errors: `Invalid` "Server sync cannot prune Local Folders", "ID
/// must be a positive SQLite row ID"; `Sql` (also for an account that does not exist), the writer's.
std::expected<void, StoreError> prune_removed_folders(const Store& store, std::int64_t account_id,
                                                      const std::vector<std::string>& listed);

}  // namespace quillpost_store::remote
