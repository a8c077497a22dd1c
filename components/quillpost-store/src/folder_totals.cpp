/*
 * Keeps each folder's total and unread counts in step with its messages. One SQL fragment decides
 * which messages count where, and the counting statements here are built around it, with the
 * account as ?1 and any id list as a JSON array in ?2. Totals can be set afresh for a whole
 * account or for listed folders, or moved by a difference: the caller takes folder_contributions
 * for the messages it touches before and after its write and passes both to
 * apply_folder_contribution_change.
 */
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_platform/result.hpp"

#include <string>

#include "folder_totals_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

std::string counted_memberships_sql(std::string_view messages_source) {
  // A message counts unless it is waiting to be purged, is a discarded draft, or is on its way to
  // the trash through a move job; it counts in its own folder (except the virtual Outbox, which
  // counts only the memberships below) and in every folder it is a member of.
  std::string sql = "visible AS MATERIALIZED (SELECT m.id,m.folder_id,m.seen FROM ";
  // Pasted in as SQL, not bound, so the source must name its messages table m; the conditions
  // below use that alias.
  sql += messages_source;
  // A message leaves the counts while its move to the trash is pending and returns if the item
  // fails or is skipped, or the job records an error. UNION, not UNION ALL, makes a message count
  // once in a folder that is both its own and listed among its memberships.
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
  // coalesce resets folders that have no counted message to 0, since they have no row in totals.
  // Seen flags 1, 0, 0 in one folder give a total of 3 and 2 unread.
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

// The same for the folders of the JSON list ?2: their messages, wherever else those are members, are
// counted, and only the listed folders' totals kept.
const std::string& recount_of_sql() {
  // ids gathers messages by either kind of membership, and the join to message_folders has no
  // account filter; visible applies it afterwards.
  static const std::string sql =
      "WITH listed AS MATERIALIZED (SELECT DISTINCT value AS id FROM json_each(?2)),"
      "ids AS MATERIALIZED (SELECT m.id FROM listed l JOIN messages m ON m.folder_id=l.id "
      "WHERE m.account_id=?1 UNION SELECT mf.message_id FROM listed l JOIN message_folders mf "
      "ON mf.folder_id=l.id)," +
      counted_memberships_sql("ids JOIN messages m ON m.id=ids.id") +
      ",totals AS MATERIALIZED ("
      "SELECT folder_id,count(*) AS total,sum(seen=0) AS unread FROM memberships "
      "WHERE folder_id IN (SELECT id FROM listed) GROUP BY folder_id) "
      "UPDATE folders SET "
      "total_count=coalesce((SELECT total FROM totals WHERE totals.folder_id=folders.id),0),"
      "unread_count=coalesce((SELECT unread FROM totals WHERE totals.folder_id=folders.id),0) "
      "WHERE account_id=?1 AND id IN (SELECT id FROM listed)";
  return sql;
}

}  // namespace

std::expected<FolderContributions, StoreError> folder_contributions(Database& db, std::int64_t account_id,
                                                                    const std::set<std::int64_t>& ids) {
  static const std::string sql =
      "WITH ids AS MATERIALIZED (SELECT DISTINCT value AS id FROM json_each(?2))," +
      counted_memberships_sql("ids JOIN messages m ON m.id=ids.id") +
      " SELECT folder_id,count(*),coalesce(sum(seen=0),0) FROM memberships GROUP BY folder_id";
  FolderContributions out;
  if (ids.empty()) return out;
  auto stmt = QP_TRY(raw_sql(db).prepare(sql));
  // A JSON array lets the one fixed statement take any number of ids.
  const std::string list = quillpost_contracts::json::to_json_text(ids);
  QP_CHECK(stmt.bind_all(account_id, list));
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto folder = QP_TRY(stmt.get<std::int64_t>(0));
    auto total = QP_TRY(stmt.get<std::int64_t>(1));
    auto unread = QP_TRY(stmt.get<std::int64_t>(2));
    out[folder] = {total, unread};
  }
  return out;
}

std::expected<void, StoreError> apply_folder_contribution_change(Database& db, std::int64_t account_id,
                                                                 const FolderContributions& before,
                                                                 const FolderContributions& after) {
  FolderContributions diff;
  for (const auto& [f, v] : after) {
    // A folder missing on one side starts from (0,0). An unread message going from folder 3 to
    // folder 5 leaves (-1,-1) for 3 and (1,1) for 5.
    diff[f].first += v.first;
    diff[f].second += v.second;
  }
  for (const auto& [f, v] : before) {
    diff[f].first -= v.first;
    diff[f].second -= v.second;
  }
  // Prepared at the first folder that really changed, so an unchanged share costs no statement,
  // then reset and bound again for each further one.
  std::optional<Statement> update;
  for (const auto& [f, v] : diff) {
    if (v.first == 0 && v.second == 0) continue;
    if (!update) {
      auto prepared = QP_TRY(raw_sql(db).prepare(
          "UPDATE folders SET total_count=max(total_count+?2,0),unread_count=max(unread_count+?3,0) WHERE "
          "id=?1 AND "
          "account_id=?4"));
      update.emplace(std::move(prepared));
    }
    update->reset();
    QP_CHECK(update->bind_all(f, v.first, v.second, account_id));
    QP_CHECK(update->run());
  }
  return {};
}

std::expected<void, StoreError> recount_folder_totals(Database& db, std::int64_t account_id) {
  QP_CHECK(raw_sql(db).execute(recount_sql(), account_id));
  return {};
}

std::expected<void, StoreError> recount_folder_totals_of(Database& db, std::int64_t account_id,
                                                         const std::set<std::int64_t>& folder_ids) {
  // An empty list means nothing to recount, not the whole account.
  if (folder_ids.empty()) return {};
  QP_CHECK(
      raw_sql(db).execute(recount_of_sql(), account_id, quillpost_contracts::json::to_json_text(folder_ids)));
  return {};
}

}  // namespace quillpost_store
