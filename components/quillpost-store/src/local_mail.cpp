/*
 * Reads single messages and moves or purges the mail that the store keeps itself. The loaders use
 * a reader connection and treat a message of an account under removal as not found. Moves and
 * purges each run in one write transaction that ends by recounting the folder totals of the
 * account, so that rows and totals change together. A move sends its own notice once the write has
 * succeeded, while a purge records one change per message in the list the transaction passes in.
 */
#include "quillpost_store/parts/local_mail.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;

namespace {

// `condition` is pasted into the SQL text and the account check follows it directly, so it must be
// fixed text that is either empty or ends in "AND ". Only the id is bound as a parameter.
std::expected<quillpost_contracts::model::Message, StoreError> load_message_where(
    const Store& store, std::int64_t message_id, std::string_view condition) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db())
          .prepare(
              std::string("SELECT *,json_extract(sidecar_json,'$.received_at') AS precise_received_at FROM "
                          "messages WHERE id=?1 AND ") +
              std::string(condition) + std::string(mail_internal::account_not_removed)));
  QP_CHECK(stmt.bind_all(message_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(StoreError::not_found());
  return message_from_row(stmt);
}

}  // namespace

std::expected<quillpost_contracts::model::Message, StoreError> load_message_record(const Store& store,
                                                                                   std::int64_t message_id) {
  // A row whose body is not cached, or that has no blob, counts as not found here;
  // `load_message_row` accepts it.
  return load_message_where(store, message_id, "body_cached=1 AND blob_hash IS NOT NULL AND ");
}

std::expected<quillpost_contracts::model::Message, StoreError> message_rows::load_message_row(
    const Store& store, std::int64_t message_id) {
  return load_message_where(store, message_id, "");
}

std::expected<MessageContentAddress, StoreError> message_content_address(const Store& store,
                                                                         std::int64_t message_id) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db())
                         .prepare(std::string("SELECT account_id,blob_hash FROM messages WHERE id=?1 AND ") +
                                  std::string(mail_internal::account_not_removed)));
  QP_CHECK(stmt.bind_all(message_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(StoreError::not_found());
  MessageContentAddress out;
  out.account_id = QP_TRY(stmt.get<std::int64_t>("account_id"));
  const auto hash = QP_TRY(stmt.get<std::optional<std::vector<std::uint8_t>>>("blob_hash"));
  // A hash that is null or of another length is not copied: the call still succeeds, with the
  // address as `MessageContentAddress` initialises it.
  if (hash && hash->size() == out.address.bytes.size())
    std::copy(hash->begin(), hash->end(), out.address.bytes.begin());
  return out;
}

std::expected<void, StoreError> move_messages(const Store& store, const std::vector<std::int64_t>& ids,
                                              std::int64_t target_folder) {
  // The limit is applied to the list as given, before duplicates are dropped: 257 copies of one id
  // are refused.
  if (ids.empty() || ids.size() > 256)
    return std::unexpected(StoreError::invalid("Select between 1 and 256 messages"));
  // The set visits each id once, so a repeated id is neither moved nor reported twice.
  const std::set<std::int64_t> chosen(ids.begin(), ids.end());
  std::vector<LocalId> moved;
  std::int64_t account = 0;
  auto written =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        // The list lives outside the transaction body, so it is emptied here to describe this run
        // alone.
        moved.clear();
        // A folder on its way out is no destination: the messages moved into it would go with it.
        auto target = lookup_row<std::int64_t, std::string, bool, std::optional<std::string>>(
            db,
            "SELECT f.account_id,a.kind,f.is_virtual,f.role FROM folders f JOIN accounts a ON "
            "a.id=f.account_id WHERE f.id=?1 AND f.pending_purge IS NULL",
            target_folder);
        if (!target) {
          if (is_no_rows(target.error())) return std::unexpected(StoreError::not_found());
          return std::unexpected(target.error());
        }
        const auto& [target_account, kind, is_virtual, role] = *target;
        // Only Local Folders keeps its mail in the store itself; a server's folders change through the
        // journal that replays on the server.
        if (!quillpost_contracts::provider::behaviour_of_store_text(kind).mail_kept_locally)
          return std::unexpected(StoreError::unsupported("Remote moves require durable synchronization"));
        // A folder without a role passes this test, since an empty optional does not equal
        // "outbox".
        if (is_virtual || role == "outbox")
          return std::unexpected(StoreError::invalid("Choose an ordinary mail folder"));
        account = target_account;
        // Checks and updates alternate, so a message refused late in the loop relies on the
        // transaction to undo the moves made before it.
        for (const std::int64_t id : chosen) {
          auto row = lookup_row<std::int64_t, std::int64_t, bool, bool>(
              db,
              "SELECT account_id,folder_id,json_type(sidecar_json,'$.draft') IS NOT NULL OR "
              "json_type(sidecar_json,'$.submission') IS NOT NULL,in_flight_job_id IS NOT NULL FROM messages "
              "WHERE id=?1",
              id);
          if (!row) {
            if (is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
            return std::unexpected(row.error());
          }
          const auto& [message_account, folder, draft, held] = *row;
          // This also keeps the recount below sufficient: source and target folders belong to the
          // same account, so one account's totals cover both.
          if (message_account != target_account) return std::unexpected(StoreError::forbidden());
          if (draft || held) {
            return std::unexpected(
                StoreError::conflict("This message has an active draft or transfer operation"));
          }
          // Comes after the checks, so a draft that already lies in the target folder still gives
          // a conflict. A message skipped here keeps its `message_folders` rows and is left out of
          // the notice.
          if (folder == target_folder) continue;
          // Only a message with a cached body has its index state set to stale; the others keep
          // the state they had.
          QP_CHECK(raw_sql(db).execute(
              "UPDATE messages SET folder_id=?2,os_index_state=CASE WHEN body_cached=1 THEN 'stale' ELSE "
              "os_index_state END WHERE id=?1",
              id, target_folder));
          // A message that once waited in the Outbox is also listed in the folder it was in; it leaves
          // that listing with the move, else it would show in its old folder as well.
          QP_CHECK(raw_sql(db).execute("DELETE FROM message_folders WHERE message_id=?1", id));
          moved.push_back(LocalId::from_row(id));
        }
        if (!moved.empty()) {
          QP_CHECK(recount_folder_totals(db, target_account));
        }
        return {};
      });
  if (!written) return written;
  // One notice for the moved messages; nothing when every message was in place already.
  if (!moved.empty()) {
    // Built after the transaction has returned without error, so listeners are not told of a move
    // that failed.
    StoreChange change;
    change.scope = ChangeScope::Messages;
    change.account = LocalId::from_row(account);
    change.ids = std::move(moved);
    broadcast_change(store, std::move(change));
  }
  return {};
}

std::expected<void, StoreError> purge_local_messages(const Store& store,
                                                     const std::vector<std::int64_t>& ids) {
  // An empty list is a success here, whereas `move_messages` refuses it.
  if (ids.empty()) return {};
  // The search terms are read before the write: the full-text entry is removed with the terms it was
  // written with.
  // A message that was never indexed (no terms, no index row) has nothing to remove from the index.
  std::vector<std::pair<std::int64_t, std::optional<SearchDocument>>> terms;
  // Sorts the ids into three cases: terms that could be read, a message that does not exist, which
  // is dropped, and terms that could not be read, which needs a look at the index.
  for (std::int64_t id : ids) {
    auto read = load_search_terms_for_deletion(store, id);
    if (read) {
      terms.emplace_back(id, std::move(*read));
      continue;
    }
    if (read.error() == StoreError::not_found()) continue;
    auto reader = QP_TRY(reader_connection(store));
    auto indexed = QP_TRY(lookup_value<std::int64_t>(
        reader.db(), "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", id));
    // The message has an index entry but its terms cannot be read, so the entry could not be
    // removed correctly. The whole purge stops here, before anything is written, instead of
    // leaving an entry that points to a deleted message.
    if (indexed != 0) return std::unexpected(read.error());
    terms.emplace_back(id, std::nullopt);
  }
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto local = QP_TRY(local_account_id(db));
        for (const auto& [id, document] : terms) {
          auto blob = lookup_row<std::int64_t, std::optional<std::vector<std::uint8_t>>>(
              db, "SELECT account_id,blob_hash FROM messages WHERE id=?1", id);
          if (!blob) {
            // The row may have gone since the terms were read, or the id may have been listed
            // twice: the second pass finds no row and skips it, so its blob reference is released
            // only once.
            if (is_no_rows(blob.error())) continue;
            return std::unexpected(blob.error());
          }
          // Messages of other accounts are passed over without an error; the purge removes nothing
          // outside the local account.
          if (std::get<0>(*blob) != local) continue;
          if (document) {
            QP_CHECK(remove_from_search_index(db, id, *document));
          }
          QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", id));
          // The hash was read before the row was deleted, so the reference the row held can still
          // be given back. A message without a blob has none to release.
          if (const auto& hash = std::get<1>(*blob)) {
            if (auto released = blobs::release_blob_reference(db, *hash); !released) {
              return std::unexpected(released.error());
            }
          }
          changes.push_back(message_change_for(LocalId::from_row(local), LocalId::from_row(id)));
        }
        // Once after the loop is enough, as every deleted row belonged to this account.
        QP_CHECK(recount_folder_totals(db, local));
        return {};
      });
}

}  // namespace quillpost_store
