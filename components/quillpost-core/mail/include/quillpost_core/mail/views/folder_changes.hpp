#pragma once
// Creating and renaming mail folders, and turning the synchronisation of shared folders on or off.

#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::folders {

/// A folder name: 1 to 255 bytes of UTF-8 without white space at either end, not "." or "..", without
/// "/", "\" and control characters (U+0000 to U+001F, U+007F to U+009F). Error: "Protocol" "Enter a
/// folder name of 1 to 255 bytes without slashes or control characters".
std::expected<void, CoreError> validate_folder_name(std::string_view name);

/// Takes the account's outbound lock (the lock file that replay and sending hold), trying every 250 ms for
/// up to 30 s, then hands the account to the scheduler (no reconnect) so that its next pass follows the
/// change. The lock is held as long as the returned file is kept open.
/// Errors: "Protocol" "Folder worker stopped"; "Busy" "This account is still processing another operation.
/// Try again shortly." (retryable) after the deadline; "Protocol" "Local storage operation failed"; the
/// scheduler's (the lock is released again).
boost::asio::awaitable<std::expected<quillpost_store::LockFile, CoreError>> sync_account_and_wait(
    Core core, quillpost_contracts::identity::LocalId account);

/// Creates a folder (under `parent` when given). Local Folders: in the store at once. Other accounts: on
/// the server at once under the outbound lock (an existing folder of exactly that name and parent is
/// used instead), then the server's folder list is applied to the store and the folder is answered.
/// Errors: the name rule; "Protocol" "Choose an ordinary folder in this account"; "Network" "Connect
/// this account before creating a folder. Your entered name is retained." (retryable); "Unsupported"
/// "Not supported: Creating folders in this account"; "Unsupported" "Not supported: Mail folders";
/// "NotFound" "Item not found"; the outbound lock's; the provider's; the store's refusals ("Folder already
/// exists").
boost::asio::awaitable<std::expected<quillpost_contracts::model::Folder, CoreError>> create_folder(
    Core core, quillpost_contracts::identity::LocalId account,
    std::optional<quillpost_contracts::identity::LocalId> parent, std::string name);

/// Creates a top-level folder that messages of the program need (Drafts for what is being written, Sent
/// for the sent copy), as create_folder does, except that a creation the server refuses while a folder of
/// the name is there by then (made meanwhile by another save or another program) uses that folder.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Folder, CoreError>> create_message_folder(
    Core core, quillpost_contracts::identity::LocalId account, std::string name);

/// Renames a folder. Local Folders: in the store at once. Other accounts, under the outbound lock: checked
/// against the server's list; IMAP records a prepared rename for the replay (and asks for a sync), other
/// kinds rename on the server at once and apply the server's list to the store.
/// Errors: the name rule; "Protocol" "Built-in folders cannot be renamed"; "Protocol" "Connect this
/// account before renaming a folder"; "Protocol" "Folder no longer exists on the server"; "Protocol" "A
/// folder with this name already exists"; "Unsupported" "Not supported: Mail folders"; the outbound
/// lock's; the provider's (an IMAP server that cannot prepare renames: "Not supported: Prepared folder
/// rename"); the store's refusals.
boost::asio::awaitable<std::expected<void, CoreError>> rename_folder(
    Core core, quillpost_contracts::identity::LocalId folder, std::string name);

/// Deletes a folder with its subfolders and messages. Permanent (only below the account's Deleted Items):
/// recorded for the replay (Local Folders: done at once). Otherwise: Local Folders deletes an empty folder
/// at once; a Gmail label is deleted on the server under the outbound lock; an IMAP folder's move to the
/// trash is prepared on the server under the lock and recorded; other kinds record the move.
/// Errors: "Auth" "Permission denied"; "Protocol" "Built-in folders cannot be deleted", "Connect this
/// account before deleting a label", "Connect this IMAP account before moving a folder"; "Unsupported"
/// "Not supported: Mail folders"; the outbound lock's; the provider's; the store's refusals ("Not
/// supported: Recursive trash deletion", "Synchronize Deleted Items before deleting a folder", "Folder is
/// not empty", ...).
boost::asio::awaitable<std::expected<void, CoreError>> delete_folder(
    Core core, quillpost_contracts::identity::LocalId folder, bool permanent);

/// Turns the synchronisation of every shared folder of the folder's owner on or off; asks for a sync when
/// turning it on. Errors: "Auth" "Permission denied" (not a shared folder with an owner); the store's.
boost::asio::awaitable<std::expected<void, CoreError>> set_shared_folder_sync(
    Core core, quillpost_contracts::identity::LocalId folder, bool enabled);

}  // namespace quillpost_core::folders
