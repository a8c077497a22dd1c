#pragma once

#include <cstdint>
#include <expected>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Recomputes total_count and unread_count of every folder of the account in one statement,
/// counting the account's visible messages (not pending purge, not discarded, not being moved
/// to the trash by an active job) in their home folder, unless they are projected into the
/// account's virtual Outbox, and in every folder message_folders links them to. Runs inside
/// the caller's transaction. Errors: `Sql`.
std::expected<void, StoreError> recount_folder_totals(Database& db, std::int64_t account_id);

}  // namespace quillpost_store
