#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// Folder operations that change a whole subtree at once and need the server's confirmation:
// deleting a folder with everything below it, moving it into the Trash, renaming an IMAP folder
// and emptying the Trash. Queueing hides the subtree under the id of a new journal row (the
// `pending_purge` mark of folders and messages); the replay claims the row, acts on the server
// and completes it here, which deletes the marked rows, moves or renames the subtree, or gives
// everything back.
namespace quillpost_store::trash {

/// What a queued folder operation answers.
struct QueuedFolderOperation {
  /// The folder's account.
  std::int64_t account_id = 0;
  /// The messages hidden by this call (0 when the same operation was already queued).
  std::uint32_t hidden_messages = 0;

  friend bool operator==(const QueuedFolderOperation&, const QueuedFolderOperation&) = default;
};

/// Queues a recursive folder operation in one immediate write transaction:
/// - `delete_root` and `move_to_trash`: move the folder into the Trash;
/// - `delete_root` only: delete a folder below the Trash permanently;
/// - neither: empty the Trash (the folder itself stays visible);
/// - `delete_root`, `prepared` and `new_name`: rename an IMAP folder.
/// `prepared` is the server reference prepared for an IMAP move or rename; without it the
/// folder's own reference is recorded. On the Local Folders account the deletion is finished at
/// once and the journal row is recorded as done. A second request for the same pending or
/// in-flight operation of the same folder answers 0 and writes nothing.
/// Errors: `Forbidden` (virtual folder, a role folder deleted, emptying a folder that is not
/// the Trash, a move of a folder already below the Trash or a permanent deletion of one that is
/// not); `Unsupported` "Recursive trash deletion"; `Invalid` "Prepare the IMAP folder move
/// before queueing", "Message count overflow" (the operation stays queued); `Conflict`
/// "Synchronize Deleted Items before deleting a folder", "Wait for this account's transfer jobs
/// before deleting folders or emptying Deleted Items", "A folder is protected or already waiting
/// for deletion", "Draft is queued for sending or discard and cannot be edited", "Message is
/// being transferred; cancel its job or wait for completion", "Discard an open draft before
/// emptying Deleted Items", "Wait for this account's pending actions before changing folders or
/// emptying Deleted Items", "This account is being removed"; `Sql` (a missing folder reads as
/// `NoRows`), the writer's.
std::expected<QueuedFolderOperation, StoreError> queue_recursive_folder_deletion(
    const Store& store, std::int64_t folder_id, bool delete_root, bool move_to_trash,
    const std::optional<quillpost_contracts::identity::RemoteRef>& prepared,
    const std::optional<std::string>& new_name);

/// Checks the new name (`validate_folder_name_for_operation`) and queues the rename of an IMAP
/// folder with its prepared reference; answers the account id. Errors: `Invalid` "Invalid folder
/// name", then those of `queue_recursive_folder_deletion`.
std::expected<std::int64_t, StoreError> queue_folder_rename(
    const Store& store, std::int64_t folder_id, std::string_view new_name,
    const quillpost_contracts::identity::RemoteRef& prepared);

/// Deletes every message and folder marked with `operation_id`: each message leaves the
/// full-text index with its cached terms, gives back its blob reference and takes its thread
/// along when the thread is left empty; the folder id floor is raised so no deleted folder id
/// comes back. Runs inside the caller's write transaction; leaves the journal row, the folder
/// totals and the notices to the caller. Errors: `Conflict` "Search terms missing during trash
/// emptying", the sidecar's, `Sql`.
std::expected<void, StoreError> finish_purge(Database& db, std::int64_t operation_id);

/// The server items a claimed folder action acts on: the account's folders, then its messages,
/// that carry the action's mark.
struct FolderActionTargets {
  std::vector<PurgeRemoteRef> folders;
  std::vector<PurgeRemoteRef> messages;

  friend bool operator==(const FolderActionTargets&, const FolderActionTargets&) = default;
};

/// Reads the targets of the context's active folder action on a reader connection. Errors:
/// `Conflict` "No folder action active", `Sql`, the pool's.
std::expected<FolderActionTargets, StoreError> list_folder_operation_targets(
    const send_replay::ReplayContext& context);

/// The same as `list_folder_operation_targets` (the name the sync engine uses).
inline std::expected<FolderActionTargets, StoreError> load_folder_action_targets(
    const send_replay::ReplayContext& context) {
  return list_folder_operation_targets(context);
}

/// One relocated server item: its reference before and after the server moved or renamed it.
struct RelocatedRef {
  quillpost_contracts::identity::RemoteRef before;
  quillpost_contracts::identity::RemoteRef after;

  friend bool operator==(const RelocatedRef&, const RelocatedRef&) = default;
};

/// The server's answer to an IMAP folder move or rename: every marked folder and message with
/// its new identity.
struct FolderRelocationReceipt {
  std::vector<RelocatedRef> folders;
  std::vector<RelocatedRef> messages;

  friend bool operator==(const FolderRelocationReceipt&, const FolderRelocationReceipt&) = default;
};

/// The `last_error` of a folder action the server refused.
inline constexpr char kFolderActionRejectedText[] =
    "Server rejected the folder action. The local view was restored.";

/// Completes the context's active folder action in one immediate write transaction and empties
/// the slot. Confirmed: a deletion or emptying removes the marked rows (`finish_purge`); a move
/// or rename applies the receipt (new identities, the new name or the Trash as new parent,
/// rebuilt paths with cleared sync tokens) and shows the subtree again. Rejected
/// (`rejected` true): the row fails with `kFolderActionRejectedText` and every mark is removed.
/// Both clear the root folder's sync token. On failure nothing changes and the slot keeps the
/// operation. Errors: `Conflict` "No trash emptying active", "Trash attempt changed", "Missing
/// IMAP folder relocation receipt", "Incomplete folder relocation receipt", "Folder relocation
/// identity changed", "Synchronize Deleted Items before deleting a folder" (the Trash went away
/// during a move); `Invalid` "Invalid folder relocation reference"; those of `finish_purge`;
/// `Sql`, the writer's.
std::expected<void, StoreError> complete_folder_operation(
    send_replay::ReplayContext& context, bool rejected,
    const std::optional<FolderRelocationReceipt>& receipt);

}  // namespace quillpost_store::trash
