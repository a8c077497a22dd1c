#include "quillpost_store/folder_totals.hpp"

#include <string>

#include "folder_totals_internal.hpp"

namespace quillpost_store {

std::string counted_memberships_sql(std::string_view messages_source) {
  // A message counts unless it is waiting to be purged, is a discarded draft, or is on its way to
  // the trash through a move job; it counts in its own folder (except the virtual Outbox, which
  // counts only the memberships below) and in every folder it is a member of.
  std::string sql = "visible AS MATERIALIZED (SELECT m.id,m.folder_id,m.seen FROM ";
  sql += messages_source;
  sql +=
      " WHERE m.account_id=?1 AND m.pending_purge IS NULL "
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
      "SELECT v.id,mf.folder_id,v.seen FROM visible v JOIN message_folders mf ON mf.message_id=v.id)";
  return sql;
}

namespace {

// Built once: the totals of every folder of account ?1 from the counting rules below.
const std::string& recount_sql() {
  static const std::string sql =
      "WITH " + counted_memberships_sql("messages m") +
      ",totals AS MATERIALIZED ("
      "SELECT folder_id,count(*) AS total,sum(seen=0) AS unread FROM memberships GROUP BY folder_id) "
      "UPDATE folders SET "
      "total_count=coalesce((SELECT total FROM totals WHERE totals.folder_id=folders.id),0),"
      "unread_count=coalesce((SELECT unread FROM totals WHERE totals.folder_id=folders.id),0) "
      "WHERE account_id=?1";
  return sql;
}

}  // namespace

std::expected<void, StoreError> recount_folder_totals(Database& db, std::int64_t account_id) {
  auto changed = db.execute(recount_sql(), account_id);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace quillpost_store
