/*
 * Reads a transfer plan, or just its sources, from job options and replaces the store reader's
 * error with one fixed Protocol error. The sources are read through the whole plan, so an invalid
 * target refuses them too.
 */
#include "quillpost_transfer/transfer_plan.hpp"

namespace quillpost_transfer {

std::expected<quillpost_store::transfers::TransferPlan, TransferError> read_transfer_plan_value(
    const quillpost_contracts::model::JsonValue& options) {
  auto plan = quillpost_store::transfers::TransferPlan::from_value(options);
  if (!plan) return std::unexpected(protocol_failure("Invalid transfer plan"));
  return std::move(*plan);
}

std::expected<std::vector<quillpost_store::transfers::TransferSource>, TransferError>
read_transfer_sources_value(const quillpost_contracts::model::JsonValue& options) {
  auto plan = read_transfer_plan_value(options);
  if (!plan) return std::unexpected(plan.error());
  return std::move(plan->sources);
}

}  // namespace quillpost_transfer
