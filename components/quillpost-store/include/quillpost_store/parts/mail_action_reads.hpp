#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// Reads the folder and mail actions make before they act.
namespace quillpost_store {

/// The most messages one folder action reads.
inline constexpr std::size_t kFolderActionLimit = 10000;

/// The messages stored in the folder or linked to it that are not waiting for their server
/// deletion (queued, or discarded drafts), ascending; only unread ones when `unread_only`.
/// Errors: those of `get_folder` (`NotFound`); `Forbidden` for a virtual folder or the outbox;
/// `Invalid` "Folder action exceeds 10000 messages; select smaller batches"; `Sql`, the pool's.
std::expected<std::vector<std::int64_t>, StoreError> folder_message_ids(const Store& store,
                                                                        std::int64_t folder_id,
                                                                        bool unread_only);

/// The stored settings of an account that is not being removed, read on a reader connection; their
/// kind is the row's.
/// Errors: `NotFound` (no such account, or one being removed), `Json`, `Sql`, the pool's.
std::expected<quillpost_contracts::support::AccountSettings, StoreError> load_account_settings(
    const Store& store, std::int64_t account_id);

}  // namespace quillpost_store
