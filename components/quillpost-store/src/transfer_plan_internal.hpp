#pragma once
// The plan of a mail transfer read on the caller's connection, inside its transaction.

#include <cstdint>
#include <expected>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/transfer_plan.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::transfers {

/// As `load_message_transfer_plan`, on `db`.
std::expected<LoadedTransferPlan, StoreError> load_plan_on(Database& db, std::int64_t job_id);

}  // namespace quillpost_store::transfers
