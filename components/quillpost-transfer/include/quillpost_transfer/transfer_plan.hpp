#pragma once
// The plan of a mail transfer as the engine reads it from the job's options.

#include <expected>
#include <vector>

#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_transfer/transfer_error.hpp"

namespace quillpost_transfer {

/// The plan in a job's options. Any reading failure is `Protocol` "Invalid transfer plan" (the reader's
/// own description is dropped).
std::expected<quillpost_store::transfers::TransferPlan, TransferError> read_transfer_plan_value(
    const quillpost_contracts::model::JsonValue& options);

/// The sources of the plan in a job's options. Errors: as `read_transfer_plan_value`.
std::expected<std::vector<quillpost_store::transfers::TransferSource>, TransferError>
read_transfer_sources_value(const quillpost_contracts::model::JsonValue& options);

}  // namespace quillpost_transfer
