#pragma once
// Creating and renaming mail folders, and turning the synchronisation of shared folders on or off.

#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_core/core.hpp"
#include "quillpost_core/core_error.hpp"

namespace quillpost_core::folders {

/// A folder name: 1 to 255 bytes of UTF-8 without white space at either end, not "." or "..", without
/// "/", "\" and control characters (U+0000 to U+001F, U+007F to U+009F). Error: "Protocol" "Enter a
/// folder name of 1 to 255 bytes without slashes or control characters".
std::expected<void, CoreError> validate_folder_name(std::string_view name);

/// Creates a folder (under `parent` when given). Local Folders: in the store at once.
/// Errors: the name rule; "Protocol" "Choose an ordinary folder in this account"; "Network" "Connect
/// this account before creating a folder. Your entered name is retained." (retryable); "Unsupported"
/// "Not supported: Creating folders in this account"; the store's refusals ("Folder already exists").
boost::asio::awaitable<std::expected<quillpost_contracts::model::Folder, CoreError>> create_folder(
    const Core& core, quillpost_contracts::identity::LocalId account,
    std::optional<quillpost_contracts::identity::LocalId> parent, std::string name);

/// Renames a folder. Local Folders: in the store at once.
/// Errors: the name rule; "Protocol" "Built-in folders cannot be renamed"; "Protocol" "Connect this
/// account before renaming a folder"; the store's refusals.
boost::asio::awaitable<std::expected<void, CoreError>> rename_folder(const Core& core,
                                                                    quillpost_contracts::identity::LocalId folder,
                                                                    std::string name);

/// Turns the synchronisation of every shared folder of the folder's owner on or off; asks for a sync when
/// turning it on. Errors: "Auth" "Permission denied" (not a shared folder with an owner); the store's.
boost::asio::awaitable<std::expected<void, CoreError>> set_shared_folder_sync(
    const Core& core, quillpost_contracts::identity::LocalId folder, bool enabled);

}  // namespace quillpost_core::folders
