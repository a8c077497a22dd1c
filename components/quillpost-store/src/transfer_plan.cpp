#include "quillpost_store/parts/transfer_plan.hpp"
#include "quillpost_platform/result.hpp"

#include "job_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "transfer_plan_internal.hpp"

namespace quillpost_store::transfers {

namespace model = quillpost_contracts::model;

std::string TransferPlan::serialize() const { return write_stored_json(*this); }

std::expected<TransferPlan, StoreError> TransferPlan::deserialize(std::string_view text) {
  return read_stored_json<TransferPlan>(text);
}

std::expected<TransferPlan, StoreError> TransferPlan::from_value(const model::JsonValue& value) {
  auto plan = quillpost_contracts::json::from_tree<TransferPlan>(
      quillpost_contracts::json::json_value_to_tree(value));
  if (!plan) return std::unexpected(StoreError::json(plan.error().message()));
  return std::move(*plan);
}

std::expected<LoadedTransferPlan, StoreError> load_plan_on(Database& db, std::int64_t job_id) {
  auto job = QP_TRY(read_job(db, job_id));
  if (job.kind != model::JobKind::CopyMessages && job.kind != model::JobKind::MoveMessages)
    return std::unexpected(StoreError::invalid("This is not a message transfer"));
  LoadedTransferPlan loaded;
  loaded.move = job.kind == model::JobKind::MoveMessages;
  // The stored text itself, so that a member given twice is refused rather than read once.
  auto text = QP_TRY(lookup_value<std::string>(db, "SELECT options_json FROM jobs WHERE id=?1", job_id));
  auto plan = QP_TRY(TransferPlan::deserialize(text));
  if (plan.version != 1 || plan.sources.empty() || plan.sources.size() > 256)
    return std::unexpected(StoreError::invalid("Unsupported transfer plan"));
  loaded.plan = std::move(plan);
  return loaded;
}

}  // namespace quillpost_store::transfers

namespace quillpost_store {

std::expected<transfers::LoadedTransferPlan, StoreError> load_message_transfer_plan(const Store& store,
                                                                                    std::int64_t job_id) {
  auto reader = QP_TRY(reader_connection(store));
  return transfers::load_plan_on(reader.db(), job_id);
}

}  // namespace quillpost_store
