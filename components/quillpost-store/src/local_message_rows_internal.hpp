#pragma once
// Adding a message row to a Local Folders folder, shared by transfers into Local Folders and file imports.

#include <cstdint>
#include <expected>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::transfers {

/// Inserts, on the caller's write transaction, a message row of the Local Folders account `local` in
/// `folder` from `envelope` (its own thread, body cached as the blob `blob` of `size` bytes) and its
/// search entry from `terms`; the row takes over one reference of the blob that the caller holds.
/// Answers the new message id. Errors: `Sql`.
std::expected<std::int64_t, StoreError> insert_local_message_row(
    Database& db, std::int64_t local, std::int64_t folder,
    const quillpost_contracts::identity::Fingerprint& blob, std::int64_t size,
    const quillpost_contracts::support::RemoteMessage& envelope, const SearchDocument& terms);

}  // namespace quillpost_store::transfers
