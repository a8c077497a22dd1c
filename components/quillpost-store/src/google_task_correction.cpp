/*
 * Closes the one open operation of a task that the simple task form cannot hold, and gives back
 * the blob reference that operation held. The same form test is applied to the passed task and to
 * the text read from its blob, and both must fail it before any operation is looked up. The single
 * operation left must then match the task in every compared field, and only after that are the two
 * writes made on the caller's connection.
 */
#include "quillpost_store/parts/google_task_correction.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <span>
#include <string>
#include <vector>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace {

namespace qm = quillpost_contracts::model;

constexpr std::uint64_t kTaskTextLimit = 4'194'304;

// Percent is not tied to the status: a bare due date with NeedsAction and 100 percent passes,
// while 50 percent, a start or a due that is no bare date fails.
bool representable(const std::optional<qm::TaskDate>& start, const std::optional<qm::TaskDate>& due,
                   qm::TaskStatus status, std::uint8_t percent, std::uint8_t priority) {
  return !start && (!due || due->is_date()) &&
         (status == qm::TaskStatus::NeedsAction || status == qm::TaskStatus::Completed) &&
         (percent == 0 || percent == 100) && priority == 0;
}

}  // namespace

bool google_representable(const qm::Task& task) {
  return representable(task.start, task.due, task.status, task.percent_complete, task.priority);
}

std::expected<void, StoreError> correct_rejected_google_task(const Store& store, Database& db,
                                                             const qm::Task& task,
                                                             std::string_view account_kind,
                                                             const TaskTextReader& read_task_text) {
  // An account kind without simple-form tasks ends in the same conflict as a task that does fit
  // the form.
  if (!quillpost_contracts::provider::behaviour_of_store_text(account_kind).tasks_in_simple_form ||
      google_representable(task))
    return std::unexpected(StoreError::conflict("Only a locally rejected Google task can be corrected"));
  auto bytes = QP_TRY(blobs::read_blob_limited(store, task.vtodo_blob_ref, kTaskTextLimit));
  const std::string text(bytes.begin(), bytes.end());
  if (!quillpost_platform::unicode::is_utf8(text))
    return std::unexpected(StoreError::invalid("Invalid task encoding"));
  // The row's own fields are not taken as proof: if the stored text fits the form, row and text
  // disagree and nothing is changed.
  auto parsed = QP_TRY(read_task_text(text));
  if (google_representable(parsed))
    return std::unexpected(StoreError::conflict("Canonical task does not prove a local Google rejection"));

  struct Row {
    std::int64_t id = 0;
    std::string state;
    std::string payload;
  };
  std::vector<Row> rows;
  {
    // Kinds are stored as JSON strings, so the double quotes belong to the compared value.
    auto stmt = QP_TRY(raw_sql(db).prepare(
        "SELECT id,state,payload_json FROM local_ops WHERE account_id=?1 AND kind IN "
        "('\"UpsertTask\"','\"DeleteTask\"') AND state<>'done' AND json_extract(payload_json,'$.item')=?2"));
    QP_CHECK(stmt.bind_all(task.remote.account_id.value(), task.id.to_string()));
    while (QP_TRY(stmt.step())) {
      Row row;
      row.id = QP_TRY(stmt.column_int64(0));
      row.state = QP_TRY(stmt.column_text(1));
      row.payload = QP_TRY(stmt.column_text(2));
      rows.push_back(std::move(row));
    }
  }
  // No row leaves nothing to close, and two or more leave it unclear which change the task stands
  // for.
  if (rows.size() != 1)
    return std::unexpected(StoreError::conflict("The pending task change must finish first"));
  const Row& row = rows.front();
  auto operation = QP_TRY(read_stored_json<CollaborationOperation>(row.payload));
  // The query lets through any state but done, so a state outside these three is turned away here.
  const bool open_state = row.state == "pending" || row.state == "inflight" || row.state == "failed";
  const bool same_change = operation.version == 1 && operation.tasks && !operation.events &&
                           !operation.delete_item && operation.item == task.id &&
                           operation.blob == task.vtodo_blob_ref &&
                           operation.collection.account_id == task.remote.account_id;
  if (!open_state || !same_change)
    return std::unexpected(StoreError::conflict("The pending task change cannot be replaced safely"));
  QP_CHECK(close_corrected_google_task_op(db, row.id));
  // No transaction is started here, so the two writes stand together only inside one the caller
  // holds.
  QP_CHECK(
      blobs::release_blob_reference(db, Bytes(operation.blob.bytes.begin(), operation.blob.bytes.end())));
  return {};
}

}  // namespace quillpost_store
