/*
 * Turns finished rows of local_ops whose kind is "Send" into SendOutcome values, either one by id
 * or a page in id order. Both readers select the same four columns and pass their bound statement
 * through one loop, which converts each row by column name. first_unreported_send_id supplies a
 * starting cursor: taken before paging, it lies at or below the id of each send still unfinished
 * at that moment.
 */
#include "quillpost_store/parts/send_results.hpp"
#include "quillpost_platform/result.hpp"

#include <limits>

#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/parts/queued_sends.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

std::expected<SendOutcome, StoreError> send_result_from_row(const Statement& row) {
  auto text = QP_TRY(row.get<std::string>("payload_json"));
  auto payload = QP_TRY(send_replay::SendPayload::deserialize(text));
  auto state = QP_TRY(row.get<std::string>("state"));
  auto last_error = QP_TRY(row.get<std::optional<std::string>>("last_error"));
  auto id = QP_TRY(row.get<std::int64_t>("id"));
  if (id < 1) return std::unexpected(StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0, "id"}));
  SendOutcome outcome;
  outcome.id = id;
  outcome.draft_id = payload.draft_id.value();
  const auto progress = payload.progress.value();
  // Success needs both the row state and the payload's progress to agree; a "done" row whose
  // progress is not Confirmed still gets an error text.
  outcome.ok = state == "done" && progress == send_replay::SendProgressState::Confirmed;
  if (!outcome.ok) {
    // The order of these tests decides the text. A cancelled row whose progress is Submitting
    // reports unconfirmed delivery, not cancellation, because the message may already have gone
    // out.
    if (last_error == std::string_view(kSenderRefusalText)) {
      outcome.error = kSenderRefusalText;
    } else if (progress == send_replay::SendProgressState::Submitting) {
      outcome.error = send_replay::kUnconfirmedDeliveryText;
    } else if (last_error == std::string_view(kSendCancelledText)) {
      outcome.error = kSendCancelledText;
    } else {
      outcome.error = kIncompleteSendText;
    }
  }
  return outcome;
}

namespace send_replay {

namespace {

// Expects parameters to be bound already. One row that fails to convert fails the whole read, and
// the outcomes gathered so far are dropped.
std::expected<std::vector<SendOutcome>, StoreError> read_outcomes(Statement& stmt) {
  std::vector<SendOutcome> outcomes;
  while (true) {
    auto row = QP_TRY(stmt.step());
    if (!row) return outcomes;
    auto outcome = QP_TRY(send_result_from_row(stmt));
    outcomes.push_back(std::move(outcome));
  }
}

}  // namespace

std::expected<std::optional<SendOutcome>, StoreError> load_send_result(const Store& store,
                                                                       std::int64_t operation_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db())
          .prepare(
              "SELECT id,payload_json,state,last_error FROM local_ops WHERE id=?1 AND kind='\"Send\"' AND "
              "state IN('done','failed')"));
  QP_CHECK(stmt.bind_all(operation_id));
  auto outcomes = QP_TRY(read_outcomes(stmt));
  // An unknown id, an operation of another kind and a send still pending or in flight all give the
  // same empty optional, not an error.
  if (outcomes.empty()) return std::optional<SendOutcome>{};
  return std::optional<SendOutcome>{std::move(outcomes.front())};
}

// The cursor is inclusive, so the next page starts at the last returned id plus one: after ids 4
// and 7, pass 8, since 7 would return that send again.
std::expected<std::vector<SendOutcome>, StoreError> page_send_results(const Store& store, std::int64_t cursor,
                                                                      std::uint32_t page_size) {
  if (cursor < 0) return std::unexpected(StoreError::invalid("Invalid send result cursor"));
  if (page_size == 0 || page_size > 256)
    return std::unexpected(StoreError::invalid("Invalid send result page size"));
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db())
          .prepare(
              "SELECT id,payload_json,state,last_error FROM local_ops WHERE id>=?1 AND kind='\"Send\"' AND "
              "state IN('done','failed') ORDER BY id LIMIT ?2"));
  QP_CHECK(stmt.bind_all(cursor, page_size));
  return read_outcomes(stmt);
}

std::expected<std::int64_t, StoreError> first_unreported_send_id(const Store& store) {
  return run_write_transaction(
      store, [](Database& db, PendingChanges&) -> std::expected<std::int64_t, StoreError> {
        auto highest = QP_TRY(next_local_id(db, LocalIdKind::LocalOperation, 0));
        // min() yields one row even when nothing matches, holding NULL, hence the optional inside
        // query_value.
        auto first = QP_TRY(raw_sql(db).query_value<std::optional<std::int64_t>>(
            "SELECT min(o.id) FROM accounts a CROSS JOIN local_ops o WHERE o.account_id=a.id AND "
            "o.state IN('pending','inflight') AND o.kind='\"Send\"'"));
        if (first) return *first;
        // With highest at 12 and sends 9 and 11 unfinished the result is 9; with none it is 13. At
        // the integer maximum, adding one would overflow, so the value is returned unchanged.
        if (highest == std::numeric_limits<std::int64_t>::max()) return highest;
        return highest + 1;
      });
}

}  // namespace send_replay
}  // namespace quillpost_store
