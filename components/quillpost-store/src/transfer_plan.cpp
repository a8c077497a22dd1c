/*
 * Turns transfer plans to and from stored JSON, loads a job's plan from its row in `jobs`, and
 * gives back what a job item holds while it is staged. Loading goes through `load_plan_on`, which
 * checks the job's kind before parsing its options; `load_message_transfer_plan` is the same load
 * on a reader connection of its own. Releasing an item works on the caller's connection and starts
 * no transaction itself, so its updates stand or fall together only inside the caller's.
 */
#include "quillpost_store/parts/transfer_plan.hpp"
#include "quillpost_platform/result.hpp"

#include "job_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"
#include "transfer_plan_internal.hpp"

namespace quillpost_store::transfers {

namespace model = quillpost_contracts::model;

std::string TransferPlan::serialize() const { return write_stored_json(*this); }

std::expected<TransferPlan, StoreError> TransferPlan::deserialize(std::string_view text) {
  return read_stored_json<TransferPlan>(text);
}

// Starts from a parsed value instead of text; of a codec failure only the message survives,
// wrapped as a JSON store error.
std::expected<TransferPlan, StoreError> TransferPlan::from_value(const model::JsonValue& value) {
  auto plan = quillpost_contracts::json::from_tree<TransferPlan>(
      quillpost_contracts::json::json_value_to_tree(value));
  if (!plan) return std::unexpected(StoreError::json(plan.error().message()));
  return std::move(*plan);
}

std::expected<LoadedTransferPlan, StoreError> load_plan_on(Database& db, std::int64_t job_id) {
  auto row =
      lookup_row<std::string, std::string>(db, "SELECT kind,options_json FROM jobs WHERE id=?1", job_id);
  if (!row) {
    // Only a missing job becomes not-found; other database errors pass through unchanged.
    if (is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
    return std::unexpected(row.error());
  }
  const auto& [kind_text, options] = *row;
  // The kind column holds JSON too, so it is decoded rather than compared as raw text.
  const auto kind = QP_TRY(read_stored_json<model::JobKind>(kind_text));
  if (kind != model::JobKind::CopyMessages && kind != model::JobKind::MoveMessages)
    return std::unexpected(StoreError::invalid("This is not a message transfer"));
  // The stored text itself, so that a member given twice is refused rather than read once.
  auto plan = QP_TRY(TransferPlan::deserialize(options));
  // Between 1 and 256 sources are accepted: 256 passes, 257 is refused, as is an empty plan.
  if (plan.version != 1 || plan.sources.empty() || plan.sources.size() > 256)
    return std::unexpected(StoreError::invalid("Unsupported transfer plan"));
  LoadedTransferPlan loaded;
  loaded.move = kind == model::JobKind::MoveMessages;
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

std::expected<void, StoreError> release_job_item_stage(Database& db, std::int64_t job_id, std::int64_t seq) {
  // The fingerprint is still there while its blob reference is given back, and goes last.
  QP_CHECK(
      run_update(db,
                 "UPDATE blobs SET refcount=refcount-1 WHERE hash=(SELECT fingerprint FROM job_items WHERE "
                 "job_id=?1 AND seq=?2) AND refcount>0",
                 job_id, seq));
  // The job id in the condition leaves a message alone when another job has since claimed it.
  QP_CHECK(
      run_update(db,
                 "UPDATE messages SET in_flight_job_id=NULL WHERE id=(SELECT local_id FROM job_items WHERE "
                 "job_id=?1 AND seq=?2) AND in_flight_job_id=?1",
                 job_id, seq));
  // With the fingerprint cleared, a repeated call matches no blob and lowers no count twice.
  QP_CHECK(run_update(db, "UPDATE job_items SET fingerprint=NULL WHERE job_id=?1 AND seq=?2", job_id, seq));
  return {};
}

}  // namespace quillpost_store
