/*
 * Removes an account and everything the store holds for it, in stages that can be resumed.
 * begin_account_removal writes a marker into settings; purge_removed_account_step then deletes
 * messages in small batches and finally calls purge_account for the rest; finish_account_removal
 * collects unused blobs and clears the marker. While the marker stands, list_account_removals
 * finds the account again, so an interrupted removal can go on. Blob references, search entries
 * and settings are given up explicitly while the rows that lead to them still exist, and the
 * account row goes last.
 */
#include "quillpost_store/parts/account_purge.hpp"
#include "quillpost_platform/result.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/connection_pool.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/queued_sends.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::LocalOpKind;

namespace {

// The key is the shared prefix followed by the decimal account id. The presence of the row is the
// signal; its value is never read here.
std::string removal_marker(std::int64_t account) {
  return std::string(account_removal_prefix) + std::to_string(account);
}

std::expected<bool, StoreError> marker_exists(Database& db, std::int64_t account) {
  return setting_exists(db, removal_marker(account));
}

}  // namespace

}  // namespace quillpost_store

namespace quillpost_store::accounts {

namespace {

// Gives back one counted reference that a row of the account held. A reference that is not
// counted any more means the account's bookkeeping is already broken: the erasure stops rather
// than take a reference that belongs to someone else.
std::expected<void, StoreError> release_cached_blob(Database& db, std::span<const std::uint8_t> hash) {
  // The refcount>0 condition keeps the count from going below zero and makes an uncounted
  // reference show up as zero changed rows. A blob that reaches zero stays in the table until
  // garbage is collected.
  auto changed = QP_TRY(raw_sql(db).execute(
      "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0", BlobParam{hash}));
  if (changed != 1) return std::unexpected(StoreError::conflict("Account cache reference is missing"));
  return {};
}

// The full-text index keeps no copy of its texts, so an entry can only be removed with the
// search document the message was indexed with.
std::expected<void, StoreError> purge_message_search_terms(Database& db, std::int64_t message) {
  // A message that was never indexed has nothing to remove. One that is in the map but has no
  // stored search document is an error, because its terms could not be taken out.
  auto indexed = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", message));
  if (!indexed) return {};
  auto sidecar = QP_TRY(load_message_sidecar(db, message));
  if (!sidecar.index)
    return std::unexpected(StoreError::conflict("Search terms missing during account cleanup"));
  return remove_from_search_index(db, message, *sidecar.index);
}

std::expected<void, StoreError> release_column_references(Database& db, std::string_view sql,
                                                          std::int64_t account) {
  // The query returns one hash per referring row, without DISTINCT, and each is released once. Two
  // messages sharing a blob with a count of 3 bring it down to 1, which leaves the reference of a
  // third holder.
  auto hashes = QP_TRY(raw_sql(db).query_column<std::vector<std::uint8_t>>(sql, account));
  for (const auto& hash : hashes) {
    if (auto released = release_cached_blob(db, hash); !released) return released;
  }
  return {};
}

// The references held by the account's unfinished journal entries: every entry that is not done,
// parked ones included, still holds the reference its payload names.
std::expected<void, StoreError> release_operation_references(Database& db, std::int64_t account) {
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT kind,payload_json,last_error FROM local_ops WHERE account_id=?1 AND state<>'done'"));
  QP_CHECK(stmt.bind_all(account));
  // Entries are gathered first and released later, so the SELECT is finished before blobs are
  // updated.
  struct Held {
    LocalOpKind kind;
    std::string payload;
  };
  std::vector<Held> held;
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto kind_text = QP_TRY(stmt.get<std::string>(0));
    auto payload = QP_TRY(stmt.get<std::string>(1));
    auto kind = quillpost_contracts::model::local_op_kind_from_store_text(kind_text);
    // A kind text this build does not know is passed over, so no reference is released for it.
    if (!kind) continue;
    // Only sends, collaboration changes and draft writes are treated as holding a blob. Other
    // kinds are skipped without reading their payload.
    if (*kind == LocalOpKind::Send || quillpost_contracts::model::is_collaboration_change(*kind) ||
        *kind == LocalOpKind::CreateDraft || *kind == LocalOpKind::UpdateDraft) {
      held.push_back({*kind, std::move(payload)});
    }
  }
  stmt.reset();
  // Each group has its own payload format, so the kind decides how the blob hash is read. A
  // payload that cannot be parsed stops the purge instead of leaving its reference counted.
  for (const auto& entry : held) {
    if (entry.kind == LocalOpKind::Send) {
      auto payload = QP_TRY(send_replay::SendPayload::deserialize(entry.payload));
      if (auto released = release_cached_blob(db, payload.blob_ref.bytes); !released) return released;
    } else if (quillpost_contracts::model::is_collaboration_change(entry.kind)) {
      auto payload = QP_TRY(read_stored_json<CollaborationOperation>(entry.payload));
      if (auto released = release_cached_blob(db, payload.blob.bytes); !released) return released;
    } else {
      auto payload = QP_TRY(read_stored_json<DraftPayload>(entry.payload));
      if (auto released = release_cached_blob(db, payload.blob_ref.bytes); !released) return released;
    }
  }
  return {};
}

// A removal that arrived through the shared configuration may only erase what the user cannot
// lose by it: the exchange must still be the one that delivered it, the tombstone must still
// stand, and no local work of the account may be waiting for its server.
std::expected<void, StoreError> account_purge_blocked(Database& db, std::int64_t account,
                                                      std::int64_t generation) {
  // The generation must match the one the caller was given, so a removal received under an earlier
  // setup of the exchange is refused after a reconfiguration.
  auto current = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM configuration_meta WHERE id=1 AND enabled=1 AND generation=?1)",
      generation));
  if (!current)
    return std::unexpected(StoreError::conflict("Configuration synchronization was stopped or reconfigured"));
  // The account is mapped to its shared uuid, and the removal counts as pending only while a
  // record named deleted/ plus that uuid exists.
  auto pending = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM configuration_accounts c JOIN configuration_records r ON "
      "r.key='deleted/'||c.uuid "
      "WHERE c.account_id=?1)",
      account));
  if (!pending) return std::unexpected(StoreError::conflict("Shared account removal is no longer pending"));
  // Unsent work is either a draft without a remote id or a journal entry in any state but done.
  // One such row is enough to block.
  auto unsent = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND draft=1 AND remote_id IS NULL) OR "
      "EXISTS(SELECT 1 "
      "FROM local_ops WHERE account_id=?1 AND state<>'done')",
      account));
  if (unsent) {
    return std::unexpected(
        StoreError::conflict("An account removed on another computer still has unsynchronized local drafts "
                             "or unsent changes. Resolve them "
                             "or remove the account here to finish"));
  }
  return {};
}

// The settings rows that remember creations in one of the account's collections: the prefix,
// the collection id and the separator. Table names come from this list only.
struct CreationKeys {
  // The three parts make up the start of a key: for calendar 7 it is internal.event_creation.7.
  // with the closing dot. The separator differs by table and has to match the stored keys.
  std::string_view table;
  std::string_view prefix;
  std::string_view separator;
};
constexpr std::array<CreationKeys, 3> kCreationKeys{{
    {"calendars", "internal.event_creation.", "."},
    {"addressbooks", "internal.contact_creation.", ":"},
    {"task_lists", "internal.task_creation.", ":"},
}};

// The sequences of the row types that disappear with the account; each is handled before the
// delete so that its ids are not given out again.
constexpr std::array<LocalIdKind, 9> kPurgedSequences{
    LocalIdKind::Folder,      LocalIdKind::Message,  LocalIdKind::LocalOperation,
    LocalIdKind::Event,       LocalIdKind::Calendar, LocalIdKind::Contact,
    LocalIdKind::AddressBook, LocalIdKind::Task,     LocalIdKind::TaskList,
};

// Runs entirely inside the caller's transaction. The checks come first, then the references that
// can only be found through the account's rows, then loose settings and jobs, and the account row
// at the end.
std::expected<void, StoreError> purge_in_transaction(Database& db, PendingChanges& changes,
                                                     std::int64_t account,
                                                     std::optional<std::int64_t> generation) {
  auto kind = QP_TRY(absent_when_no_rows(
      raw_sql(db).query_value<std::string>("SELECT kind FROM accounts WHERE id=?1", account)));
  // A missing account with a marker has already been purged, so a repeated call succeeds without
  // doing anything. Without a marker the id is simply unknown.
  if (!kind) {
    auto marked = QP_TRY(marker_exists(db, account));
    if (marked) return {};
    return std::unexpected(StoreError::not_found());
  }
  if (quillpost_contracts::provider::behaviour_of_store_text(*kind).built_in)
    return std::unexpected(StoreError::conflict("Local Folders cannot be removed"));
  // The extra conditions apply only to a removal that carries a generation. One without it may
  // also erase drafts and changes that were not sent.
  if (generation) {
    if (auto blocked = account_purge_blocked(db, account, *generation); !blocked) return blocked;
  }
  if (auto busy = check_no_active_transfers(db, account); !busy) return busy;
  // Has to precede the account's deletion, since the journal entries are found by account_id and
  // name the blobs to release.
  if (auto released = release_operation_references(db, account); !released) return released;

  auto messages =
      QP_TRY(raw_sql(db).query_column<std::int64_t>("SELECT id FROM messages WHERE account_id=?1", account));
  // Search entries go before the messages, because the lookup of the indexed document starts from
  // the message id.
  for (std::int64_t message : messages) {
    if (auto purged = purge_message_search_terms(db, message); !purged) return purged;
  }
  // Covers the message, event and contact columns that point to blobs. A contact can hold two
  // references, one for its vCard and one for its photo, so these are separate queries.
  for (std::string_view sql : {
           std::string_view("SELECT blob_hash FROM messages WHERE account_id=?1 AND blob_hash IS NOT NULL"),
           std::string_view(
               "SELECT ical_blob_hash FROM events JOIN calendars c ON c.id=events.calendar_id WHERE "
               "c.account_id=?1 AND ical_blob_hash IS NOT NULL"),
           std::string_view(
               "SELECT vcard_blob_hash FROM contacts JOIN addressbooks b ON b.id=contacts.addressbook_id "
               "WHERE b.account_id=?1 AND vcard_blob_hash IS NOT NULL"),
           std::string_view(
               "SELECT photo_blob_hash FROM contacts JOIN addressbooks b ON b.id=contacts.addressbook_id "
               "WHERE b.account_id=?1 AND photo_blob_hash IS NOT NULL"),
       }) {
    if (auto released = release_column_references(db, sql, account); !released) return released;
  }
  // Task bodies are given back by the schema's trigger when the cascade deletes the tasks.

  const std::string id = std::to_string(account);
  // These settings carry the account id only as text in their key, so they are deleted by name.
  QP_CHECK(raw_sql(db).execute("DELETE FROM settings WHERE key IN(?1,?2)", "internal.mail_download.v1." + id,
                               "internal.all_headers.v1." + id));
  // The order matters: the first statement finds reminder states through the owner settings, and
  // the second deletes those settings. The other way round, the states could no longer be matched
  // to the account.
  for (std::string_view sql : {
           std::string_view(
               "DELETE FROM reminder_states WHERE key IN(SELECT substr(key,length('internal.reminder_owner.')"
               "+1) FROM settings WHERE key LIKE 'internal.reminder_owner.%' AND CAST(value_json AS "
               "INTEGER)=?1)"),
           std::string_view(
               "DELETE FROM settings WHERE key LIKE 'internal.reminder_owner.%' AND CAST(value_json AS "
               "INTEGER)=?1"),
       }) {
    QP_CHECK(raw_sql(db).execute(sql, account));
  }
  for (const auto& creation : kCreationKeys) {
    // Compares the exact beginning of the key instead of using LIKE, which would read the
    // underscore in the prefix as a wildcard. The separator belongs to the comparison, so
    // collection 7 does not match keys of collection 70.
    const std::string sql =
        "DELETE FROM settings WHERE EXISTS(SELECT 1 FROM " + std::string(creation.table) +
        " c WHERE c.account_id=?1 AND substr(settings.key,1,length(?2||c.id||?3))=?2||c.id||?3)";
    QP_CHECK(raw_sql(db).execute(sql, account, creation.prefix, creation.separator));
  }
  // Done while the rows are still present, because afterwards their highest ids could no longer be
  // seen.
  for (LocalIdKind sequence : kPurgedSequences) {
    QP_CHECK(next_local_id(db, sequence, 0));
  }
  // A job goes if the account is at either end of it, also when the other end is a different
  // account. The transfer check above has already refused jobs that are still active.
  QP_CHECK(raw_sql(db).execute(
      "DELETE FROM jobs WHERE CAST(json_extract(source_json,'$.account_id') AS INTEGER)=?1 OR "
      "CAST(json_extract(target_json,'$.account_id') AS INTEGER)=?1",
      account));
  // After a regular start the marker already exists and is left as it is. When the purge is called
  // directly, this creates it, so that the remaining cleanup can still be found.
  QP_CHECK(raw_sql(db).execute("INSERT OR IGNORE INTO settings(key,value_json) VALUES(?1,'true')",
                               removal_marker(account)));
  // The tombstone is published before the DELETE, while the account row is still there to be
  // looked up.
  QP_CHECK(configuration::publish_account_deleted(db, account));
  QP_CHECK(raw_sql(db).execute("DELETE FROM accounts WHERE id=?1", account));
  changes.push_back(StoreChange{ChangeScope::Accounts,
                                ChangeKind::Removed,
                                LocalId::from_row(account),
                                std::nullopt,
                                {LocalId::from_row(account)}});
  return {};
}

}  // namespace

// A transfer blocks removal if it is neither done nor cancelled, or if one of its items still has
// a fingerprint. A cancelled job with such an item therefore still counts as active.
std::expected<void, StoreError> check_no_active_transfers(Database& db, std::int64_t account) {
  auto active = QP_TRY(raw_sql(db).query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM jobs WHERE (CAST(json_extract(source_json,'$.account_id') AS INTEGER)=?1 "
      "OR "
      "CAST(json_extract(target_json,'$.account_id') AS INTEGER)=?1) AND (state NOT IN('done','cancelled') "
      "OR "
      "EXISTS(SELECT 1 FROM job_items WHERE job_id=jobs.id AND fingerprint IS NOT NULL)))",
      account));
  if (active)
    return std::unexpected(
        StoreError::conflict("Finish or cancel this account's transfers before removing it"));
  return {};
}

// One malformed key fails the whole call instead of being skipped, so a damaged marker does not go
// unnoticed.
std::expected<std::vector<LocalId>, StoreError> list_account_removals(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  auto keys = QP_TRY(
      raw_sql(reader.db())
          .query_column<std::string>("SELECT key FROM settings WHERE key LIKE 'internal.account_removal.%'"));
  std::vector<LocalId> ids;
  ids.reserve(keys.size());
  for (const std::string& key : keys) {
    // LIKE ignores ASCII case and reads "_" as any character: the prefix is checked exactly here.
    if (!std::string_view(key).starts_with(account_removal_prefix)) {
      return std::unexpected(StoreError::invalid("Invalid account removal receipt"));
    }
    std::string_view digits = std::string_view(key).substr(account_removal_prefix.size());
    // std::from_chars does not accept a plus sign, so a single leading one is removed by hand:
    // "+12" gives 12.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t id = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, failure] = std::from_chars(digits.data(), end, id);
    // The whole rest of the key must be a positive number. An empty rest, "-5", "12x", "0" and a
    // value too large for 64 bits are all refused; "12x" fails because parsing stops before the
    // end.
    if (digits.empty() || digits.front() == '-' || failure != std::errc{} || stop != end || id < 1) {
      return std::unexpected(StoreError::invalid("Invalid account removal receipt"));
    }
    ids.push_back(LocalId::from_row(id));
  }
  return ids;
}

// Does one piece of the removal per call: false means that messages were deleted and another call
// is needed, true means that the account itself is gone.
std::expected<bool, StoreError> purge_removed_account_step(const Store& store, std::int64_t account) {
  // The outbound lock is held while a batch is deleted, so that no outbound work of the account
  // runs against messages that are disappearing.
  auto outbound = QP_TRY(lock_outbound_file(store, account));
  auto step = QP_TRY(
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<bool, StoreError> {
        auto marked = QP_TRY(marker_exists(db, account));
        // The marker is required, so messages cannot be erased for an account whose removal was
        // not begun.
        if (!marked) return std::unexpected(StoreError::conflict("Account removal was not queued"));
        // The purge at the end refuses Local Folders; its messages must not go before that refusal.
        auto kind = QP_TRY(absent_when_no_rows(
            raw_sql(db).query_value<std::string>("SELECT kind FROM accounts WHERE id=?1", account)));
        if (kind && quillpost_contracts::provider::behaviour_of_store_text(*kind).built_in)
          return std::unexpected(StoreError::conflict("Local Folders cannot be removed"));
        QP_CHECK(check_no_active_transfers(db, account));
        // Small batches keep each write transaction short. With 300 messages the calls delete 128,
        // 128 and 44, and the fourth finds none left and purges the account.
        auto batch = QP_TRY(raw_sql(db).query_column<std::int64_t>(
            "SELECT id FROM messages WHERE account_id=?1 ORDER BY id LIMIT 128", account));
        if (batch.empty()) return true;
        // Ids of the deleted messages must never come back for new ones.
        QP_CHECK(next_local_id(db, LocalIdKind::Message, 0));
        for (std::int64_t message : batch) {
          QP_CHECK(purge_message_search_terms(db, message));
          // The reference is released together with its message, in the same transaction. The
          // final purge only looks at messages that still exist and would not find this one.
          auto blob = QP_TRY(message_blob_hash_nullable(db, message));
          if (blob) {
            QP_CHECK(release_cached_blob(db, *blob));
          }
          QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", message));
        }
        return false;
      }));
  if (!step) return false;
  // The purge takes the lock itself.
  outbound.close();
  // An error here leaves the marker in place, so a later call finds no messages and tries the
  // purge again.
  QP_CHECK(purge_account(store, account));
  return true;
}

std::expected<void, StoreError> purge_account(const Store& store, std::int64_t account,
                                              std::optional<std::int64_t> generation) {
  // Held until the purge's transaction ends: no replay of the account's outbound work may start meanwhile.
  auto outbound = QP_TRY(lock_outbound_file(store, account));
  return run_write_transaction(store, [&](Database& db, PendingChanges& changes) {
    return purge_in_transaction(db, changes, account, generation);
  });
}

// The marker is deleted last. If collecting the blobs fails, it stays, and the account is still
// listed as a removal to finish.
std::expected<void, StoreError> finish_account_removal(const Store& store, std::int64_t account) {
  QP_CHECK(blobs::collect_garbage(store));
  return delete_setting(store, removal_marker(account));
}

}  // namespace quillpost_store::accounts

namespace quillpost_store {

// Queues a removal without erasing any data: it makes the checks, writes the marker and announces
// the account as removed.
std::expected<void, StoreError> begin_account_removal(const Store& store, std::int64_t account,
                                                      std::optional<std::int64_t> generation) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto marked = QP_TRY(marker_exists(db, account));
        // A removal that has already begun is a success, and no second set of notices is sent.
        if (marked) return {};
        auto kind = QP_TRY(absent_when_no_rows(
            raw_sql(db).query_value<std::string>("SELECT kind FROM accounts WHERE id=?1", account)));
        if (!kind) return std::unexpected(StoreError::not_found());
        if (quillpost_contracts::provider::behaviour_of_store_text(*kind).built_in)
          return std::unexpected(StoreError::conflict("Local Folders cannot be removed"));
        if (auto busy = accounts::check_no_active_transfers(db, account); !busy) return busy;
        // With a generation the tombstone came from another device and is only checked. Without
        // one the removal starts here and the tombstone has to be published.
        if (generation) {
          if (auto blocked = accounts::account_purge_blocked(db, account, *generation); !blocked)
            return blocked;
        } else {
          // The user's other devices learn of the removal through the tombstone of the account's shared
          // record; an account that was never published leaves none.
          QP_CHECK(configuration::publish_account_deleted(db, account));
        }
        // A plain INSERT is enough, because the same transaction has just found that no marker
        // exists.
        QP_CHECK(raw_sql(db).execute("INSERT INTO settings(key,value_json) VALUES(?1,'true')",
                                     removal_marker(account)));
        // The rows are still in the store at this point, so each kind of content is reported as
        // removed now rather than when the later steps delete it.
        for (ChangeScope scope : {ChangeScope::Accounts, ChangeScope::Messages, ChangeScope::Events,
                                  ChangeScope::Contacts, ChangeScope::Tasks, ChangeScope::Notes}) {
          changes.push_back(StoreChange{scope,
                                        ChangeKind::Removed,
                                        LocalId::from_row(account),
                                        std::nullopt,
                                        {LocalId::from_row(account)}});
        }
        return {};
      });
}

}  // namespace quillpost_store
