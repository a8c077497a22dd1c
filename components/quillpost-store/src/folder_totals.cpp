#include "quillpost_store/folder_totals.hpp"

namespace quillpost_store {

namespace {

constexpr std::string_view recount_sql =
    "WITH visible AS MATERIALIZED ("
    "SELECT m.id,m.folder_id,m.seen FROM messages m "
    "WHERE m.account_id=?1 AND m.pending_purge IS NULL "
    "AND COALESCE(json_extract(m.sidecar_json,'$.discarded'),0)=0 "
    "AND (m.in_flight_job_id IS NULL OR NOT EXISTS("
    "SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id "
    "JOIN folders t ON t.id=i.target_folder_id "
    "WHERE i.job_id=m.in_flight_job_id AND i.local_id=m.id AND j.kind='\"MoveMessages\"' "
    "AND j.state IN ('queued','running','paused') AND j.error IS NULL AND t.role='trash' "
    "AND i.state NOT IN ('failed','skipped','done')))),"
    "memberships AS ("
    "SELECT v.id,v.folder_id,v.seen FROM visible v "
    "WHERE NOT EXISTS(SELECT 1 FROM message_folders mf JOIN folders o ON o.id=mf.folder_id "
    "WHERE mf.message_id=v.id AND o.account_id=?1 AND o.role='outbox' AND o.is_virtual=1) "
    "UNION "
    "SELECT v.id,mf.folder_id,v.seen FROM visible v JOIN message_folders mf ON mf.message_id=v.id),"
    "totals AS MATERIALIZED ("
    "SELECT folder_id,count(*) AS total,sum(seen=0) AS unread FROM memberships GROUP BY folder_id) "
    "UPDATE folders SET "
    "total_count=coalesce((SELECT total FROM totals WHERE totals.folder_id=folders.id),0),"
    "unread_count=coalesce((SELECT unread FROM totals WHERE totals.folder_id=folders.id),0) "
    "WHERE account_id=?1";

}  // namespace

std::expected<void, StoreError> recount_folder_totals(Database& db, std::int64_t account_id) {
  auto changed = db.execute(recount_sql, account_id);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace quillpost_store
