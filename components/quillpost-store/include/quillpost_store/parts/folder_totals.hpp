#pragma once

#include <cstdint>
#include <expected>
#include <set>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Recomputes total_count and unread_count of every folder of the account in one statement,
/// counting the account's visible messages (not pending purge, not discarded, not being moved
/// to the trash by an active job) in their home folder, unless they are projected into the
/// account's virtual Outbox, and in every folder message_folders links them to. Runs inside
/// the caller's transaction. Errors: `Sql`.
std::expected<void, StoreError> recount_folder_totals(Database& db, std::int64_t account_id);

/// The same recount for the named folders of the account only, from the messages they hold; the
/// other folders keep their totals. Runs inside the caller's transaction. Errors: `Sql`.
std::expected<void, StoreError> recount_folder_totals_of(Database& db, std::int64_t account_id,
                                                         const std::set<std::int64_t>& folder_ids);

}  // namespace quillpost_store
