/*
 * Answers what outbound work an account still has, reading the local_ops and jobs tables, and
 * closes a replay attempt that cannot go on. lock_outbound hands out the account's file lock
 * together with a ReplayContext that starts with no active operation. park_active_operation later
 * works on that context once an operation has been made active in it. The queries need only the
 * store and leave the context alone.
 */
#include "quillpost_store/parts/outbound_queue.hpp"
#include "quillpost_platform/result.hpp"

#include <limits>
#include <string>
#include <utility>

#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store::send_replay {

namespace {

// The statement must yield one integer and take the account as its single parameter. Both callers
// use SELECT EXISTS, which gives 0 rather than no row when nothing matches.
std::expected<bool, StoreError> query_flag(const Store& store, std::string_view sql, std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto value = QP_TRY(raw_sql(reader.db()).query_value<std::int64_t>(sql, account));
  return value != 0;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& pending_outbound_ops_sql() {
  static const std::string sql =
      std::string("SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND ") + kReplayableCondition +
      ")";
  return sql;
}

// The kind column holds JSON strings, hence the inner quotes. Both sides are cast to TEXT so that
// an account id stored as 7 or as "7" matches account 7. Being either source or target is enough.
constexpr std::string_view kActiveMessageTransfer =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE state IN('queued','running')\n"
    "AND kind IN ('\"CopyMessages\"','\"MoveMessages\"') AND\n"
    "(CAST(json_extract(source_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)\n"
    "OR CAST(json_extract(target_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)))";

}  // namespace

std::expected<OutboundLock, StoreError> lock_outbound(const Store& store, std::int64_t account) {
  auto file = QP_TRY(lock_outbound_file(store, account));
  return OutboundLock{std::move(file), ReplayContext{store, account, std::nullopt}};
}

// Gives the lowest id of a Send still pending or in flight, over all accounts, or else the id
// after the one just allocated. With 41 allocated, waiting Sends 17 and 30 give 17; with none
// waiting the result is 42.
std::expected<std::int64_t, StoreError> send_replay_floor(const Store& store) {
  return run_write_transaction(
      store, [](Database& db, PendingChanges&) -> std::expected<std::int64_t, StoreError> {
        auto allocated = QP_TRY(next_local_id(db, LocalIdKind::LocalOperation, 1));
        // The kind column holds the kind's JSON string, quotes included.
        auto queued = QP_TRY(lookup_value<std::optional<std::int64_t>>(
            db, "SELECT min(id) FROM local_ops WHERE kind=?1 AND state IN('pending','inflight')",
            quillpost_contracts::model::to_store_text(quillpost_contracts::model::LocalOpKind::Send)));
        if (queued) return *queued;
        // At the largest id the addition would overflow, so the id itself is returned.
        if (allocated == std::numeric_limits<std::int64_t>::max()) return allocated;
        return allocated + 1;
      });
}

std::expected<bool, StoreError> has_pending_outbound_ops(const Store& store, std::int64_t account) {
  return query_flag(store, pending_outbound_ops_sql(), account);
}

std::expected<bool, StoreError> has_active_message_transfer(const Store& store, std::int64_t account) {
  return query_flag(store, kActiveMessageTransfer, account);
}

std::expected<bool, StoreError> has_outbound_work(const Store& store, std::int64_t account) {
  // Asked before each folder of a pass: both questions on one connection and in one snapshot.
  return run_read_transaction(store, [&](Database& db) -> std::expected<bool, StoreError> {
    auto pending = QP_TRY(raw_sql(db).query_value<std::int64_t>(pending_outbound_ops_sql(), account));
    if (pending != 0) return true;
    auto transfer = QP_TRY(raw_sql(db).query_value<std::int64_t>(kActiveMessageTransfer, account));
    return transfer != 0;
  });
}

// Looks only at Sends due strictly later than now. At time 1000, pending values 900, 1000, 1300
// and 1500 give 1300. A payload without not_before compares as NULL and drops out, and with no row
// left min() is NULL, so the result is empty.
std::expected<std::optional<std::int64_t>, StoreError> next_account_send_time(const Store& store,
                                                                              std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  return lookup_value<std::optional<std::int64_t>>(
      reader.db(),
      "SELECT min(json_extract(payload_json,'$.not_before')) FROM local_ops WHERE account_id=?1 AND "
      "kind='\"Send\"' AND state='pending' AND json_extract(payload_json,'$.not_before')>unixepoch()",
      account);
}

std::expected<std::int64_t, StoreError> operation_created_at(const Store& store, std::int64_t op_id) {
  auto reader = QP_TRY(reader_connection(store));
  return raw_sql(reader.db())
      .query_value<std::int64_t>("SELECT created_at FROM local_ops WHERE id=?1", op_id);
}

// Returns true only if the row was really moved to failed. False means there was no active
// operation, or the row no longer matched.
std::expected<bool, StoreError> park_active_operation(ReplayContext& context, std::string_view text) {
  if (!context.active) return false;
  const auto op = *context.active;
  const std::int64_t account = context.account_id;
  auto parked = QP_TRY(run_write_transaction(
      context.store, [&](Database& db, PendingChanges&) -> std::expected<bool, StoreError> {
        // The attempt number guards against a stale context: if it holds attempt 2 and the row
        // already says 3, nothing changes. Sends are excluded by kind, so they are never parked
        // here.
        auto changed = QP_TRY(raw_sql(db).execute(
            "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND state='inflight' AND "
            "attempts=?2 AND "
            "kind<>'\"Send\"'",
            op.id, static_cast<std::int64_t>(op.attempt), text));
        if (changed == 0) return false;
        // The local view may differ from the server now: read every folder afresh.
        QP_CHECK(raw_sql(db).execute(
            "UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND is_virtual=0", account));
        return true;
      }));
  // Reached for either answer, but not when the transaction fails: then the operation stays active
  // in the context.
  context.active.reset();
  return parked;
}

}  // namespace quillpost_store::send_replay
