/*
 * Reads and edits message rows directly through SQL, with failures carried back in std::expected.
 * The plain reads use a reader connection, while each change runs as a callback inside
 * run_write_transaction. Those callbacks share one order: check the rows, edit them, recount the
 * account's folder totals, and put an entry for each touched message into the PendingChanges they
 * are given. Moving and purging are limited to the local account, whereas releasing a failed send
 * works on whichever account owns the draft.
 */
#include "view_store_steps.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_store/account_rows.hpp"
#include "quillpost_store/draft_records.hpp"
#include "quillpost_store/folder_totals.hpp"
#include "quillpost_store/local_op_rows.hpp"
#include "quillpost_store/mail_delta.hpp"
#include "quillpost_store/message_record.hpp"
#include "quillpost_store/row_lookups.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_store/writer_connection.hpp"

namespace quillpost_core::view_steps {

namespace qs = quillpost_store;
using qs::PendingChanges;
using quillpost_contracts::identity::LocalId;

// Finds only messages whose body is cached and whose blob hash is set. A row that has headers
// alone therefore gives not_found, exactly as an unknown id does.
std::expected<quillpost_contracts::model::Message, StoreError> load_message_record(const Store& store,
                                                                                   std::int64_t message_id) {
  auto reader = qs::reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  auto stmt = reader->db().prepare(
      "SELECT *,json_extract(sidecar_json,'$.received_at') AS precise_received_at FROM messages "
      "WHERE id=?1 AND body_cached=1 AND blob_hash IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(message_id); !bound) return std::unexpected(bound.error());
  // The outer result tells whether the step failed and the inner value whether it reached a row.
  // The statement must still stand on that row when message_from_row reads its columns.
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found());
  return qs::message_from_row(*stmt);
}

std::expected<void, StoreError> move_local_messages(const Store& store, const std::vector<std::int64_t>& ids,
                                                    std::int64_t target_folder) {
  // One to 256 ids pass, and 257 are refused before a transaction starts. An empty list is an
  // error here, whereas purge_local_messages accepts it as nothing to do.
  if (ids.empty() || ids.size() > 256)
    return std::unexpected(StoreError::invalid("Select between 1 and 256 messages"));
  return qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto local = qs::local_account_id(db);
        if (!local) return std::unexpected(local.error());
        auto target = qs::lookup_row<std::int64_t, std::int64_t>(
            db, "SELECT account_id,is_virtual FROM folders WHERE id=?1 AND pending_purge IS NULL",
            target_folder);
        // A folder that is unknown or already waiting to be purged yields no row and counts as a
        // wrong choice by the caller. Other lookup errors are passed on unchanged.
        if (!target) {
          if (qs::is_no_rows(target.error()))
            return std::unexpected(StoreError::invalid("Choose an ordinary mail folder"));
          return std::unexpected(target.error());
        }
        if (std::get<0>(*target) != *local || std::get<1>(*target) != 0) {
          return std::unexpected(StoreError::invalid("Choose an ordinary mail folder"));
        }
        // The first id that fails a check ends the callback with an error, before the totals are
        // recounted. An id listed twice is simply moved to the same folder again and reported
        // twice.
        for (std::int64_t id : ids) {
          auto row = qs::lookup_row<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>>(
              db, "SELECT account_id,in_flight_job_id,pending_purge FROM messages WHERE id=?1", id);
          if (!row) {
            if (qs::is_no_rows(row.error())) return std::unexpected(StoreError::not_found());
            return std::unexpected(row.error());
          }
          if (std::get<0>(*row) != *local)
            return std::unexpected(StoreError::invalid("Choose an ordinary mail folder"));
          // A set in_flight_job_id or pending_purge means other work still holds the row, so
          // either one blocks the move.
          if (std::get<1>(*row) || std::get<2>(*row)) {
            return std::unexpected(
                StoreError::conflict("This message has an active draft or transfer operation"));
          }
          if (auto moved = db.execute("UPDATE messages SET folder_id=?2 WHERE id=?1", id, target_folder);
              !moved) {
            return std::unexpected(moved.error());
          }
          // Every extra folder link of the message goes as well, which leaves folder_id as the one
          // statement of where it lies.
          if (auto links = db.execute("DELETE FROM message_folders WHERE message_id=?1", id); !links) {
            return std::unexpected(links.error());
          }
          changes.push_back(qs::message_change_for(LocalId::from_row(*local), LocalId::from_row(id)));
        }
        // The folders the messages came from are not remembered, so one recount of the whole
        // account after the loop covers sources and target alike.
        if (auto counted = qs::recount_folder_totals(db, *local); !counted)
          return std::unexpected(counted.error());
        return {};
      });
}

std::expected<void, StoreError> purge_local_messages(const Store& store,
                                                     const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  // The search terms are read before the write: the full-text entry is removed with the terms it was
  // written with.
  // A message that was never indexed (no terms, no index row) has nothing to remove from the index.
  std::vector<std::pair<std::int64_t, std::optional<qs::SearchDocument>>> terms;
  for (std::int64_t id : ids) {
    // Three outcomes are kept apart: terms that were read, a message that no longer exists and is
    // skipped, and any other error. For the last, messages_fts_map decides: an indexed message
    // makes the purge fail, since its entry could not be removed properly, and an unindexed one
    // goes on without terms.
    auto read = qs::load_search_terms_for_deletion(store, id);
    if (read) {
      terms.emplace_back(id, std::move(*read));
      continue;
    }
    if (read.error() == StoreError::not_found()) continue;
    auto reader = qs::reader_connection(store);
    if (!reader) return std::unexpected(reader.error());
    auto indexed = qs::lookup_value<std::int64_t>(
        reader->db(), "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", id);
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed != 0) return std::unexpected(read.error());
    terms.emplace_back(id, std::nullopt);
  }
  return qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto local = qs::local_account_id(db);
        if (!local) return std::unexpected(local.error());
        for (const auto& [id, document] : terms) {
          auto blob = qs::lookup_row<std::int64_t, std::optional<std::vector<std::uint8_t>>>(
              db, "SELECT account_id,blob_hash FROM messages WHERE id=?1", id);
          // The row can vanish between reading the terms and this transaction. A duplicate id also
          // ends here the second time, so its blob reference is released once.
          if (!blob) {
            if (qs::is_no_rows(blob.error())) continue;
            return std::unexpected(blob.error());
          }
          // Messages of other accounts are passed over silently, where move_local_messages would
          // refuse the whole call.
          if (std::get<0>(*blob) != *local) continue;
          if (document) {
            if (auto removed = qs::remove_from_search_index(db, id, *document); !removed) {
              return std::unexpected(removed.error());
            }
          }
          if (auto gone = db.execute("DELETE FROM messages WHERE id=?1", id); !gone)
            return std::unexpected(gone.error());
          // The hash was fetched before the DELETE because the row is gone by now. A null hash
          // means there is no blob reference to give back.
          if (const auto& hash = std::get<1>(*blob)) {
            if (auto released = qs::blobs::release_blob_reference(db, *hash); !released) {
              return std::unexpected(released.error());
            }
          }
          changes.push_back(qs::message_change_for(LocalId::from_row(*local), LocalId::from_row(id)));
        }
        if (auto counted = qs::recount_folder_totals(db, *local); !counted)
          return std::unexpected(counted.error());
        return {};
      });
}

}  // namespace quillpost_core::view_steps

namespace quillpost_core::view_steps {

// An empty optional means that no profile is active, while an empty vector means that the active
// profile has no members. Callers have to keep the two apart.
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> active_profile_members(
    const Store& store) {
  auto reader = qs::reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  // The setting must hold the profile id as a JSON string: "7" selects profile 7, but the bare
  // number 7 fails the json_type test. The join also drops an id without a profile row, so a stale
  // setting reads as no active profile.
  auto active = qs::lookup_value<std::optional<std::int64_t>>(
      reader->db(),
      "SELECT p.id FROM settings s JOIN account_profiles p ON p.id=CAST(json_extract(s.value_json,'$') AS "
      "INTEGER) "
      "WHERE s.key='internal.account_profile.active' AND json_type(s.value_json,'$')='text'");
  if (!active) {
    if (qs::is_no_rows(active.error())) return std::nullopt;
    return std::unexpected(active.error());
  }
  if (!*active) return std::nullopt;
  auto members = reader->db().query_column<std::int64_t>(
      "SELECT account_id FROM account_profile_members WHERE profile_id=?1", **active);
  if (!members) return std::unexpected(members.error());
  return std::move(*members);
}

}  // namespace quillpost_core::view_steps

namespace quillpost_core::view_steps {

// Answers true only if the draft was tied to a failed operation and has been untied. An unknown
// draft and one without a failed operation both give false and change nothing.
std::expected<bool, StoreError> release_failed_send(const Store& store, std::int64_t draft_id) {
  return qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<bool, StoreError> {
        // The state test sits in the join condition, so a submission in another state leaves o.id
        // null and the draft stays linked to it.
        auto linked = qs::lookup_row<std::int64_t, std::optional<std::int64_t>>(
            db,
            "SELECT m.account_id,o.id FROM messages m LEFT JOIN local_ops o ON "
            "o.id=CAST(json_extract(m.sidecar_json,'$.submission') AS INTEGER) AND o.state='failed' WHERE "
            "m.id=?1",
            draft_id);
        if (!linked) {
          if (qs::is_no_rows(linked.error())) return false;
          return std::unexpected(linked.error());
        }
        const auto& [account, failed_op] = *linked;
        if (!failed_op) return false;
        // With the key removed, a second call finds no operation to join and answers false.
        if (auto unlinked = db.execute(
                "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.submission') WHERE id=?1",
                draft_id);
            !unlinked) {
          return std::unexpected(unlinked.error());
        }
        // Only links to the account's own virtual outbox are dropped. The message's folder_id and
        // its other links stay as they are.
        if (auto left = db.execute(
                "DELETE FROM message_folders WHERE message_id=?1 AND folder_id IN (SELECT id FROM folders "
                "WHERE account_id=?2 AND role='outbox' AND is_virtual=1)",
                draft_id, account);
            !left) {
          return std::unexpected(left.error());
        }
        if (auto counted = qs::recount_folder_totals(db, account); !counted)
          return std::unexpected(counted.error());
        changes.push_back(qs::message_change_for(LocalId::from_row(account), LocalId::from_row(draft_id)));
        return true;
      });
}

}  // namespace quillpost_core::view_steps
