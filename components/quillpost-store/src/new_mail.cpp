/*
 * Decides which new mail is announced and supplies the unread numbers that go with it. An arriving
 * message is queued as a notice row, a later claim hands out pending rows once and marks them
 * claimed, and a notice ID can then be resolved to its message. Whether a message may be announced
 * is tested on queueing and again on claiming, as it may have been read or moved meanwhile. The
 * unread count is built on the same condition as the claim.
 */
#include "quillpost_store/parts/new_mail.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/message_list.hpp"
#include "quillpost_store/parts/search_text.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::mail_notifications {

namespace {

// Mail that a notice may announce: unread, not deleted, not junk, no draft.
constexpr std::string_view kAnnouncedMail =
    "messages.seen=0 AND messages.deleted=0 AND messages.junk=0 AND messages.draft=0";

}  // namespace

// A message that does not qualify is no error: the call succeeds and queues nothing.
std::expected<void, StoreError> queue_new_mail_notice(Database& db, std::int64_t folder_id,
                                                      std::int64_t message_id, std::int64_t received_at) {
  // The folder must be an Inbox with a sync token and a notification floor, and the message must
  // be received at or after that floor. With a floor of 1000, mail received at 999 is passed over
  // and mail at 1000 is queued. The shared condition names the table `messages`, so it is
  // rewritten for the alias used here.
  static const std::string sql =
      "SELECT 1 FROM folders f JOIN mail_notification_floors fl ON fl.folder_id=f.id "
      "JOIN messages m ON m.id=?2 "
      "WHERE f.id=?1 AND f.role='inbox' AND f.sync_token IS NOT NULL AND ?3>=fl.started_at AND " +
      alias_message_columns(kAnnouncedMail);
  auto due = QP_TRY(raw_sql(db).query_optional<std::int64_t>(sql, folder_id, message_id, received_at));
  if (!due) return {};
  auto id = QP_TRY(next_local_row_id(db, LocalIdKind::MailNotification));
  // OR IGNORE turns a clash with an existing row into a quiet no-op; the ID drawn above is then
  // left unused.
  QP_CHECK(
      raw_sql(db).execute("INSERT OR IGNORE INTO mail_notifications(id,message_id,created_at,claimed) "
                          "VALUES(?1,?2,unixepoch(),0)",
                          id, message_id));
  return {};
}

namespace {

// Unread mail of an Inbox, written for the table `messages`: what a notice may announce, still shown,
// of an account not being removed, in an Inbox of its account (its own folder or a label of it), in
// no Trash, Junk, Drafts or Outbox of its account (a Gmail message in the Inbox that also carries
// the Trash label is trash), and not being moved to a trash folder. The notices and the unread count
// use this one condition, so that a badge never counts mail that no notice would announce.
const std::string& unread_inbox_mail() {
  // Built on the first call and kept, so the queries made from it can use the text without joining
  // it again. Each part is joined by AND and names `messages` directly, so a query using it must
  // not give that table an alias.
  static const std::string sql = [] {
    std::string s(kAnnouncedMail);
    s.append(" AND ");
    s.append(mail_internal::visible_filter);
    s.append(" AND ");
    s.append(mail_internal::account_not_removed);
    s.append(
        " AND (EXISTS(SELECT 1 FROM folders f WHERE f.id=messages.folder_id AND f.role='inbox') "
        "OR EXISTS(SELECT 1 FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
        "mf.message_id=messages.id "
        "AND f.account_id=messages.account_id AND f.role='inbox')) "
        "AND NOT EXISTS(SELECT 1 FROM folders f WHERE f.id=messages.folder_id AND f.role IN "
        "('trash','junk','drafts','outbox')) "
        "AND NOT EXISTS(SELECT 1 FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
        "mf.message_id=messages.id "
        "AND f.account_id=messages.account_id AND f.role IN ('trash','junk','drafts','outbox')) AND ");
    s.append(mail_internal::not_moving_to_trash_filter);
    return s;
  }();
  return sql;
}

// Selects the message columns and then the display folder, the layout MessageRow::from_row is
// given to read, for one message ID and only while the message still qualifies.
std::string qualifying_row_sql() {
  std::string sql = "SELECT ";
  sql.append(mail_internal::message_columns);
  sql.push_back(',');
  sql.append(mail_internal::display_folder_expr);
  sql.append(" FROM messages WHERE id=?1 AND ");
  sql.append(unread_inbox_mail());
  return sql;
}

}  // namespace

// Hands out at most 20 notices per call, oldest first, and marks them claimed in the same write
// transaction. Notices that no longer qualify are claimed too but left out, so the result can be
// shorter than 20, or empty, while more are still waiting.
std::expected<std::vector<ClaimedNotice>, StoreError> claim_pending_notifications(const Store& store,
                                                                                  std::int64_t now_unix) {
  std::int64_t threshold = 0;
  // Notices older than one day (86400 seconds) are stale. With now at 1000000 the threshold is
  // 913600: a notice created at 913599 is closed unseen, one at 913600 is kept. If the subtraction
  // would overflow, the lowest value is used, which no creation time is below.
  if (__builtin_sub_overflow(now_unix, std::int64_t{86400}, &threshold)) {
    threshold = std::numeric_limits<std::int64_t>::min();
  }
  return run_write_transaction(
      store, [&](Database& db, PendingChanges&) -> std::expected<std::vector<ClaimedNotice>, StoreError> {
        QP_CHECK(raw_sql(db).execute(
            "UPDATE mail_notifications SET claimed=1 WHERE claimed=0 AND created_at<?1", threshold));
        std::vector<std::pair<std::int64_t, std::int64_t>> pending;
        {
          // The pending rows are copied out first, because the loop below updates the very table
          // this statement reads.
          auto stmt = QP_TRY(raw_sql(db).prepare(
              "SELECT id,message_id FROM mail_notifications WHERE claimed=0 ORDER BY created_at,message_id "
              "LIMIT 20"));
          for (;;) {
            auto row = QP_TRY(stmt.step());
            if (!row) break;
            auto id = QP_TRY(stmt.get<std::int64_t>(0));
            auto message = QP_TRY(stmt.get<std::int64_t>(1));
            pending.emplace_back(id, message);
          }
        }
        std::vector<ClaimedNotice> out;
        auto row_stmt = QP_TRY(raw_sql(db).prepare(qualifying_row_sql()));
        for (auto [id, message] : pending) {
          // Claimed before the message is checked, and by message instead of by notice, so a
          // message that no longer qualifies is not looked at again on the next call.
          QP_CHECK(
              raw_sql(db).execute("UPDATE mail_notifications SET claimed=1 WHERE message_id=?1", message));
          // One prepared statement serves every message, and it must be reset before new values
          // are bound.
          row_stmt.reset();
          QP_CHECK(row_stmt.bind_all(message));
          auto row = QP_TRY(row_stmt.step());
          if (!row) continue;
          auto parsed = QP_TRY(message_rows::MessageRow::from_row(row_stmt));
          out.push_back(ClaimedNotice{id, std::move(parsed)});
        }
        return out;
      });
}

// Resolves a notice even after it was claimed or its message was read; only a missing message, a
// pending purge or an account being removed makes it not found.
std::expected<std::int64_t, StoreError> notified_message(const Store& store, std::int64_t notice_id) {
  auto reader = QP_TRY(reader_connection(store));
  static const std::string sql =
      "SELECT n.message_id FROM mail_notifications n JOIN messages m ON m.id=n.message_id WHERE n.id=?1 "
      "AND m.pending_purge IS NULL AND " +
      alias_message_columns(mail_internal::account_not_removed);
  auto found = QP_TRY(raw_sql(reader.db()).query_optional<std::int64_t>(sql, notice_id));
  if (!found) return std::unexpected(StoreError::not_found());
  if (*found < 1)
    return std::unexpected(mail_internal::conversion_error("ID must be a positive SQLite row ID"));
  return *found;
}

// Without a profile ?1 is bound as NULL and the mail of all accounts counts; with one, only that
// of its member accounts.
std::expected<std::int64_t, StoreError> count_unread(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> profile_id) {
  auto reader = QP_TRY(reader_connection(store));
  std::optional<std::int64_t> profile;
  if (profile_id) {
    profile = profile_id->value();
    // An unknown profile is reported as not found, as the query alone would answer with a
    // plausible 0.
    if (!QP_TRY(account_profile_exists(reader.db(), *profile)))
      return std::unexpected(StoreError::not_found());
  }
  static const std::string sql =
      "SELECT count(*) FROM messages WHERE " + unread_inbox_mail() +
      " AND (?1 IS NULL OR EXISTS(SELECT 1 FROM account_profile_members pm WHERE pm.profile_id=?1 AND "
      "pm.account_id=messages.account_id))";
  return raw_sql(reader.db()).query_value<std::int64_t>(sql, profile);
}

std::expected<UnifiedFolderCounts, StoreError> unified_folder_counts(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> profile_id) {
  UnifiedFolderCounts counts;
  counts.inbox = QP_TRY(count_unread(store, profile_id));
  // Counts one unified view through the message list's own query. An empty `unread` counts read
  // and unread messages alike, which is how drafts are counted, while sent and trash count unread
  // ones only.
  auto view = [&](const char* name, std::optional<bool> unread) -> std::expected<std::uint32_t, StoreError> {
    message_rows::MessageListQuery q;
    q.profile_id = profile_id;
    q.virtual_view = name;
    q.unread = unread;
    q.limit = 1;
    return message_rows::count_view_messages(store, q);
  };
  auto drafts = QP_TRY(view("unified_drafts", std::nullopt));
  auto sent = QP_TRY(view("unified_sent", true));
  auto trash = QP_TRY(view("unified_trash", true));
  counts.drafts = drafts;
  counts.sent = sent;
  counts.trash = trash;
  return counts;
}

}  // namespace quillpost_store::mail_notifications
