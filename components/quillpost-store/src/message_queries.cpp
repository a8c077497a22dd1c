/*
 * Looks up, lists and counts stored mail, decides which message bodies to download next, and
 * writes a parsed message back into its row. The Store functions borrow a reader connection, while
 * apply_message_content works on a Database its caller passes in. Account settings, or a stored
 * policy, become a download window; that window, the remaining cache budget and a cursor then
 * select the next batch of rows with body_cached=0. Applying content sets body_cached=1, which
 * takes the row out of later batches and out of the missing list in search coverage, and lets
 * thread context and style samples consider it.
 */
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_platform/result.hpp"

#include <chrono>
#include <limits>
#include <string>

#include "mail_rows_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/mail_action_reads.hpp"
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace json = quillpost_contracts::json;
namespace model = quillpost_contracts::model;
using message_rows::MessageRow;

namespace {

// Ends without a FROM clause, so callers append one that starts with a space.
// next_body_download_batch selects message_columns alone and still maps through
// MessageRow::from_row, so that mapping has to accept rows with and without the extra folder
// column.
std::string display_columns() {
  std::string sql = "SELECT ";
  sql.append(mail_internal::message_columns);
  sql.push_back(',');
  sql.append(mail_internal::display_folder_expr);
  return sql;
}

// Arguments bind by position: the first becomes ?1, the second ?2. A failed bind, step or mapping
// ends the call with its error and discards the rows gathered so far, so callers never get a
// partial list. No match gives an empty vector, not an error.
template <class... Args>
std::expected<std::vector<MessageRow>, StoreError> read_rows(Database& db, const std::string& sql,
                                                             const Args&... args) {
  auto stmt = QP_TRY(raw_sql(db).prepare(sql));
  QP_CHECK(stmt.bind_all(args...));
  std::vector<MessageRow> rows;
  while (true) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto mapped = QP_TRY(MessageRow::from_row(stmt));
    rows.push_back(std::move(mapped));
  }
  return rows;
}

std::string addresses_json(const std::vector<model::Address>& list) { return json::to_json_text(list); }

}  // namespace

// Applies no filter on deleted, junk or pending_purge, so a row hidden from the thread lists can
// still be found here. The reader is declared before the statement and is therefore destroyed
// after it, which keeps the connection available while the row is mapped.
std::expected<model::Message, StoreError> find_message_by_remote_id(const Store& store,
                                                                    std::int64_t account_id,
                                                                    std::string_view remote_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt =
      QP_TRY(raw_sql(reader.db()).prepare("SELECT * FROM messages WHERE account_id=?1 AND remote_id=?2"));
  QP_CHECK(stmt.bind_all(account_id, remote_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(StoreError::not_found());
  return message_from_row(stmt);
}

// Same match as find_message_by_remote_id, but returns the row form with its display folder.
// read_rows reports no match as an empty vector, so the not_found error has to be raised here.
std::expected<MessageRow, StoreError> find_message_row_by_remote_id(const Store& store,
                                                                    std::int64_t account_id,
                                                                    std::string_view remote_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto rows = QP_TRY(read_rows(
      reader.db(), display_columns() + " FROM messages WHERE account_id=?1 AND remote_id=?2 LIMIT 1",
      account_id, remote_id));
  if (rows.empty()) return std::unexpected(StoreError::not_found());
  return std::move(rows.front());
}

// Oldest first. An unknown message_id makes both subqueries NULL, and a comparison with NULL is
// not true, so the result is an empty list, not not_found.
std::expected<std::vector<MessageRow>, StoreError> list_thread_history(const Store& store,
                                                                       std::int64_t message_id) {
  auto reader = QP_TRY(reader_connection(store));
  std::string sql = display_columns();
  sql.append(" FROM messages WHERE account_id=(SELECT account_id FROM messages WHERE id=?1) AND ");
  sql.append(mail_internal::account_not_removed);
  sql.append(
      " AND pending_purge IS NULL AND thread_id=(SELECT thread_id FROM messages WHERE id=?1) AND deleted=0 "
      "AND "
      "junk=0\n             AND ");
  sql.append(mail_internal::visible_filter);
  // A message without sent_at is placed by received_at. One sent at 100 and received at 160 sorts
  // as 100, ahead of one that has only received_at 120. The id keeps equal times in a stable
  // order.
  sql.append(" ORDER BY COALESCE(sent_at,received_at) ASC,id ASC");
  return read_rows(reader.db(), sql, message_id);
}

// Returns ids newest first, so the limit drops the oldest messages of a long thread. Only rows
// with a cached body count, and drafts are left out, unlike in list_thread_history. The given
// message is not excluded: its own id appears if it meets the conditions.
std::expected<std::vector<std::int64_t>, StoreError> list_thread_context(const Store& store,
                                                                         std::int64_t message_id,
                                                                         std::uint32_t limit) {
  if (limit < 1 || limit > 20)
    return std::unexpected(StoreError::invalid("Thread context limit is out of range"));
  auto reader = QP_TRY(reader_connection(store));
  return raw_sql(reader.db())
      .query_column<std::int64_t>(
          "SELECT id FROM messages WHERE account_id=(SELECT account_id FROM messages WHERE id=?1) AND "
          "pending_purge IS NULL AND thread_id=(SELECT thread_id FROM messages WHERE id=?1) AND "
          "pending_purge "
          "IS NULL AND body_cached=1 AND draft=0 AND deleted=0 AND junk=0 ORDER BY "
          "COALESCE(sent_at,received_at) "
          "DESC,id DESC LIMIT ?2",
          message_id, static_cast<std::int64_t>(limit));
}

// Requiring sent_at lets the order use that column directly, without the received_at fallback the
// thread queries need. Limits of 0 and 201 are refused before a reader is taken.
std::expected<std::vector<std::int64_t>, StoreError> list_style_samples(const Store& store,
                                                                        std::int64_t account_id,
                                                                        std::uint32_t limit) {
  if (limit < 1 || limit > 200)
    return std::unexpected(StoreError::invalid("Style sample limit is out of range"));
  auto reader = QP_TRY(reader_connection(store));
  return raw_sql(reader.db())
      .query_column<std::int64_t>(
          "SELECT id FROM messages WHERE account_id=?1 AND sent_at IS NOT NULL AND pending_purge IS NULL AND "
          "body_cached=1 AND draft=0 AND deleted=0 AND junk=0 ORDER BY sent_at DESC,id DESC LIMIT ?2",
          account_id, static_cast<std::int64_t>(limit));
}

namespace mail_download {

std::expected<MailDownloadPolicy, StoreError> load_download_policy(const Store& store,
                                                                   std::int64_t account_id) {
  {
    // Local Folders keeps "{}" where other accounts keep their settings: it is refused before they are
    // read, or the one account without settings would be told its storage failed.
    auto reader = QP_TRY(reader_connection(store));
    // An account id with no row yields an empty optional, which differs from true, so it passes
    // this test and is left to load_account_settings.
    auto local =
        QP_TRY(raw_sql(reader.db())
                   .query_optional<bool>("SELECT kind='local' FROM accounts WHERE id=?1", account_id));
    if (local == std::optional<bool>(true)) {
      return std::unexpected(StoreError::invalid("This account has no mail download policy"));
    }
  }
  const auto settings = QP_TRY(load_account_settings(store, account_id));
  if (!quillpost_contracts::provider::behaviour_of(settings.kind).mail_downloaded_from_server) {
    return std::unexpected(StoreError::invalid("This account has no mail download policy"));
  }
  auto reader = QP_TRY(reader_connection(store));
  Database& db = reader.db();
  // The account id is part of the key, so account 12 reads internal.mail_download.v1.12. A stored
  // value replaces the defaults below entirely, including download_on_open.
  auto stored = QP_TRY(
      raw_sql(db).query_optional<std::string>("SELECT value_json FROM settings WHERE key=?1",
                                              "internal.mail_download.v1." + std::to_string(account_id)));
  MailDownloadPolicy policy;
  if (stored) {
    policy = QP_TRY(read_stored_download_policy(*stored));
  } else {
    auto device =
        QP_TRY(raw_sql(db).query_value<bool>("SELECT EXISTS(SELECT 1 FROM mobile_device_policy WHERE id=1)"));
    // Until the user chooses otherwise, a body is downloaded when its message is opened.
    policy.download_on_open = true;
    if (device) {
      const auto period = QP_TRY(mail_download::account_mail_policy(db, account_id));
      // The schema keeps the days to 7, 30, 90 or 180.
      policy.window = model::SyncWindow::last_days(static_cast<std::uint16_t>(period.mail_days));
    } else {
      policy.window = settings.sync_window;
    }
  }
  // Checked after the branches join, so a zero is refused whether it came from the stored policy,
  // the device or the account settings. A window without a day count passes and means no age limit
  // in next_body_download_batch.
  if (policy.window.days() == std::optional<std::uint16_t>(0)) {
    return std::unexpected(StoreError::invalid("Choose a positive download period"));
  }
  return policy;
}

}  // namespace mail_download

// Pages newest first by received_at and then id. To continue, the caller passes both values of the
// last row it received; without a cursor the batch starts at the newest match.
std::expected<std::vector<MessageRow>, StoreError> next_body_download_batch(
    const Store& store, std::int64_t account_id, std::uint32_t batch_size,
    std::optional<BodyBatchCursor> after) {
  if (batch_size < 1 || batch_size > 200)
    return std::unexpected(StoreError::invalid("Invalid body batch size"));
  auto policy = QP_TRY(mail_download::load_download_policy(store, account_id));
  std::optional<std::int64_t> earliest;
  if (auto days = policy.window.days()) {
    // Whole days back from today's date, keeping the time of day.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // With now at 1700000000 and a 30-day window, 2592000 seconds come off and the earliest
    // accepted received_at is 1697408000.
    earliest = now.time_since_epoch().count() - static_cast<std::int64_t>(*days) * 86400;
  }
  auto reader = QP_TRY(reader_connection(store));
  Database& db = reader.db();
  return mail_internal::in_read_transaction(db, [&]() -> std::expected<std::vector<MessageRow>, StoreError> {
    auto budget = QP_TRY(content_cache::load_budget(db));
    // Without a budget the room stays at the largest value, so the size conditions turn away no
    // known size.
    std::int64_t room = std::numeric_limits<std::int64_t>::max();
    if (budget) {
      auto used = QP_TRY(content_cache::content_usage_bytes(db));
      // The unsigned budget is capped before the cast, since a larger value would turn negative as
      // a signed number.
      const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
          *budget, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
      // A budget of 1000 with 400 used leaves 600; with 1500 used it leaves 0, not -500.
      room = std::max<std::int64_t>(limit - std::max<std::int64_t>(used, 0), 0);
    }
    std::string sql = "SELECT ";
    sql.append(mail_internal::message_columns);
    sql.append(" FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND body_cached=0 AND ");
    sql.append(mail_internal::not_moving_to_trash_filter);
    // A NULL in ?4 or ?5 switches off the window or the cursor. After a cursor of time 500 and id
    // 9, the next rows are those at 500 with ids below 9, then those earlier than 500, so messages
    // sharing a timestamp are neither repeated nor skipped. A deferred body must fit the room by
    // its required_bytes as well as by size.
    sql.append(
        " AND (?4 IS NULL OR received_at>=?4) AND size<=?3 AND coalesce((SELECT required_bytes FROM "
        "mobile_deferred_bodies d WHERE d.message_id=messages.id),0)<=?3 AND (?5 IS NULL OR received_at<?5 "
        "OR (received_at=?5 AND id<?6)) ORDER BY received_at DESC,id DESC LIMIT ?2");
    std::optional<std::int64_t> after_time;
    std::optional<std::int64_t> after_id;
    if (after) {
      after_time = after->received_at;
      after_id = after->id;
    }
    return read_rows(db, sql, account_id, static_cast<std::int64_t>(batch_size), room, earliest, after_time,
                     after_id);
  });
}

// The counts cover the whole folder selection, while the missing list is one page of ids above
// after_id, so the totals do not depend on the page asked for. A limit of 0 returns counts alone,
// and an empty folder list matches nothing.
std::expected<SearchCoverage, StoreError> search_coverage(const Store& store, std::int64_t account_id,
                                                          const std::vector<std::int64_t>& folder_ids,
                                                          std::int64_t after_id, std::uint32_t limit) {
  if (after_id < 0 || folder_ids.size() > 500 || limit > 26) {
    return std::unexpected(StoreError::invalid("Invalid search coverage bounds"));
  }
  const std::string folders = json::to_json_text(folder_ids);
  // Shared by both statements below, so ?1 and ?2 must keep their meaning in each. EXISTS is used
  // instead of a join so that a message linked to two chosen folders is still counted once.
  std::string where = "account_id=?1 AND ";
  where.append(mail_internal::visible_filter);
  where.append(" AND ");
  where.append(mail_internal::not_moving_to_trash_filter);
  where.append("\n            AND ");
  where.append(mail_internal::account_not_removed);
  where.append("\n            AND ((folder_id IN(SELECT value FROM json_each(?2)) AND ");
  where.append(mail_internal::queued_message_filter);
  where.append(
      ")\n                OR EXISTS(SELECT 1 FROM message_folders mf JOIN folders f ON f.id=mf.folder_id\n"
      "                WHERE mf.message_id=messages.id AND f.account_id=messages.account_id\n"
      "                AND f.id IN(SELECT value FROM json_each(?2))))");
  auto reader = QP_TRY(reader_connection(store));
  Database& db = reader.db();
  return mail_internal::in_read_transaction(db, [&]() -> std::expected<SearchCoverage, StoreError> {
    SearchCoverage coverage;
    // sum over no rows is NULL, hence the coalesce to 0.
    auto counts = QP_TRY(
        raw_sql(db).prepare("SELECT count(*),coalesce(sum(body_cached),0) FROM messages WHERE " + where));
    QP_CHECK(counts.bind_all(account_id, folders));
    auto row = QP_TRY(counts.step());
    if (!row) return std::unexpected(Database::no_rows_error());
    auto total = QP_TRY(counts.get<std::int64_t>(0));
    auto cached = QP_TRY(counts.get<std::int64_t>(1));
    coverage.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    coverage.cached = static_cast<std::uint64_t>(std::max<std::int64_t>(cached, 0));
    // The subtraction is unsigned, so cached is capped at total to keep it from wrapping round to
    // a huge number.
    coverage.uncached = coverage.total - std::min(coverage.cached, coverage.total);
    auto list = QP_TRY(raw_sql(db).prepare("SELECT id,size FROM messages WHERE " + where +
                                           "\n            AND body_cached=0 AND id>?3 ORDER BY id LIMIT ?4"));
    QP_CHECK(list.bind_all(account_id, folders, after_id, static_cast<std::int64_t>(limit)));
    while (true) {
      auto next = QP_TRY(list.step());
      if (!next) break;
      auto id = QP_TRY(list.get<std::int64_t>(0));
      auto size = QP_TRY(list.get<std::optional<std::int64_t>>(1));
      coverage.missing.push_back(
          {id, static_cast<std::uint64_t>(std::max<std::int64_t>(size.value_or(0), 0))});
    }
    return coverage;
  });
}

// Opens no transaction of its own: the message and thread updates are separate statements, and a
// caller that needs both or neither must wrap the call. A message_id without a row changes nothing
// and still returns success.
std::expected<void, StoreError> apply_message_content(
    Database& db, std::int64_t message_id, const quillpost_contracts::identity::Fingerprint& address,
    std::uint64_t size, std::int64_t received_at, const quillpost_contracts::support::RemoteMessage& parsed) {
  // Stays NULL when the parsed message has no sent time; the thread queries then order it by
  // received_at and list_style_samples leaves it out.
  std::optional<std::int64_t> sent;
  if (parsed.sent_at) sent = parsed.sent_at->unix_seconds;
  QP_CHECK(raw_sql(db).execute(
      "UPDATE messages SET "
      "fingerprint=?2,blob_hash=?2,message_id=?3,size=?4,received_at=?5,sent_at=?6,from_json=?7,"
      "to_json=?8,cc_json=?9,bcc_json=?10,reply_to_json=?11,subject=?12,snippet=?13,has_attachments=?14,"
      "attachments_json=?15,body_cached=1 WHERE id=?1",
      message_id, BlobParam{std::span<const std::uint8_t>(address.bytes)}, parsed.message_id,
      static_cast<std::int64_t>(size), received_at, sent, addresses_json(parsed.from),
      addresses_json(parsed.to), addresses_json(parsed.cc), addresses_json(parsed.bcc),
      addresses_json(parsed.reply_to), parsed.subject, parsed.snippet, parsed.has_attachments,
      json::to_json_text(parsed.attachments)));
  // The thread is found through the message row. The subject is lowered in C++ because SQLite's
  // built-in lower() folds only ASCII letters by default.
  QP_CHECK(raw_sql(db).execute(
      "UPDATE threads SET subject_norm=?2,newest_at=?3 WHERE id=(SELECT thread_id FROM messages WHERE id=?1)",
      message_id, mail_internal::unicode_lower(parsed.subject), received_at));
  return {};
}

}  // namespace quillpost_store
