/*
 * Applies snapshots of calendars, task lists and address books from a server to the local store,
 * and reads back the checkpoints the next synchronisation starts from. A snapshot is checked, then
 * its bodies are staged as blobs, and then one transaction matches the rows by server id, deletes
 * what the server removed and writes what it sent. The staged hashes follow the order of the
 * resources, and the apply loops take them off the front in that same order. Each collection
 * carries the checkpoint it was computed from, and a mismatch with the stored one refuses the
 * snapshot. If the transaction fails, the staged references are given back.
 */
#include "quillpost_store/parts/server_snapshots.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "collaboration_rows_internal.hpp"
#include "event_columns_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/mail_action_reads.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "refused_changes_internal.hpp"

namespace quillpost_store {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

// The span points into `f`, which therefore has to outlive the statement call.
BlobParam hash_param(const Fingerprint& f) { return BlobParam{std::span<const std::uint8_t>(f.bytes)}; }

// A row without a hash holds no reference, so there is nothing to give back. The release uses the
// caller's connection and so belongs to the same transaction as the change to the row.
std::expected<void, StoreError> release_row_blob(Database& db, const std::optional<Bytes>& hash) {
  if (hash) {
    QP_CHECK(blobs::release_blob_reference(db, *hash));
  }
  return {};
}

// The refused changes of a collection's items (see refused_changes_internal.hpp). An item that keeps a
// refused edit keeps its local content, which the server's text must neither replace nor remove, and takes
// the server's current revision when the server reports it, so that the item's next change is sent against
// that revision. A refused deletion gives way to the server's item, which another client changed after all:
// the item shows again with the server's text (or goes when the server has removed it as well), and the
// deletion is closed.
struct RefusedInCollection {
  // Keyed by server id; one entry can stand for several local items, which is why the callers loop
  // over its `items`.
  std::map<std::string, refused_changes::Refused> items;

  // True for a refused edit alone. A refused deletion may be in the map as well, but it does not
  // shield the row from the server's text.
  bool retained(const std::string& remote_id) const {
    auto found = items.find(remote_id);
    return found != items.end() && found->second.edit;
  }
};

// Loads the refused changes of a collection and closes the deletions the snapshot has news about.
// `reports` answers whether the snapshot gives or removes an id. A refused deletion it is silent
// on stays open and stays in the result, since the server has said nothing new.
template <class Reports>
std::expected<RefusedInCollection, StoreError> refused_in(Database& db, const refused_changes::ItemKind& kind,
                                                          std::int64_t collection_id, std::int64_t account,
                                                          Reports reports) {
  RefusedInCollection out{QP_TRY(refused_changes::in_collection(db, kind, collection_id, account))};
  // No increment in the loop header: `erase` returns the next position, and stepping once more
  // would skip an entry.
  for (auto it = out.items.begin(); it != out.items.end();) {
    if (it->second.edit || !reports(it->first)) {
      ++it;
      continue;
    }
    for (const auto item : it->second.items) {
      QP_CHECK(refused_changes::close(db, kind, account, item));
    }
    it = out.items.erase(it);
  }
  return out;
}

// Items that keep a refused edit while the server reports them removed are sent again as new items (see
// `refused_changes::send_again_as_new`): the user's edit is neither lost nor held for good.
std::expected<void, StoreError> send_retained_again(Database& db, const refused_changes::ItemKind& kind,
                                                    std::int64_t account, const RefusedInCollection& refused,
                                                    const std::set<std::string>& remote_ids) {
  // `at` requires each id to be in the map. The callers keep to this by collecting just ids for
  // which `retained` was true.
  for (const auto& remote_id : remote_ids) {
    for (const auto item : refused.items.at(remote_id).items) {
      QP_CHECK(refused_changes::send_again_as_new(db, kind, account, item));
    }
  }
  return {};
}

// Records the server's revision on the items of a server id that keep a refused edit.
std::expected<void, StoreError> take_server_revision(Database& db, const refused_changes::ItemKind& kind,
                                                     std::int64_t collection_id,
                                                     const quillpost_contracts::identity::RemoteRef& remote) {
  // Table and column names come from the constants of the item kinds only.
  QP_CHECK(raw_sql(db).execute("UPDATE " + std::string(kind.table) + " SET remote_rev=?1 WHERE " +
                                   std::string(kind.collection_column) + "=?2 AND remote_id=?3",
                               remote.remote_rev, collection_id, remote.remote_id));
  return {};
}

// Gives back the reference a staged body holds for a resource that is not written.
std::expected<void, StoreError> release_staged(Database& db, const Fingerprint& hash) {
  QP_CHECK(blobs::release_blob_reference(db, Bytes(hash.bytes.begin(), hash.bytes.end())));
  return {};
}

// SQLite accepts row ids of zero and below, while a `LocalId` needs at least 1.
std::expected<void, StoreError> positive_id(std::int64_t id) {
  if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  return {};
}

// Stores every body as a blob holding one reference for this application, a group at a time with one
// file system sync and one transaction per group (a sync and a commit per body made a first sync of a
// large calendar wait on the disk for each of its items). On failure the references taken so far are
// given back.
template <class Bodies>
std::expected<std::vector<Fingerprint>, StoreError> stage_bodies(const Store& store, const Bodies& bodies) {
  // Each body of a group holds an open file until the group's sync.
  constexpr std::size_t kGroup = 200;
  // The hash at position i belongs to the body at position i. The apply loops depend on this, as
  // they pair hashes with resources by order alone.
  std::vector<Fingerprint> staged;
  staged.reserve(bodies.size());
  std::vector<std::span<const std::uint8_t>> group;
  // With 450 bodies the groups start at 0, 200 and 400, and the last one holds 50.
  for (std::size_t first = 0; first < bodies.size(); first += kGroup) {
    group.clear();
    for (std::size_t i = first; i < std::min(bodies.size(), first + kGroup); ++i) {
      const std::string* body = bodies[i];
      // The spans view the caller's strings without copying, so the bodies must stay in place
      // until `put_blobs` returns.
      group.emplace_back(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
    }
    auto hashes = blobs::put_blobs(store, group);
    if (!hashes) {
      // Releases the groups that were stored before; the failed group's hashes were not added.
      // Results of the releases are dropped so that the caller sees the error that stopped the
      // staging.
      for (const auto& taken : staged) (void)blobs::release_blob(store, taken);
      return std::unexpected(hashes.error());
    }
    staged.insert(staged.end(), hashes->begin(), hashes->end());
  }
  return staged;
}

// Gives back the staged references after a failed application; the first failing release wins over
// the application's own error when `report_release` is set.
StoreError unstage(const Store& store, const std::vector<Fingerprint>& staged, StoreError error,
                   bool report_release) {
  // A failed release does not stop the loop, so the remaining references are still given back; the
  // first such error is remembered.
  std::optional<StoreError> release_error;
  for (const auto& hash : staged) {
    auto released = blobs::release_blob(store, hash);
    if (!released && !release_error) release_error = released.error();
  }
  if (report_release && release_error) return *release_error;
  return error;
}

std::vector<LocalId> local_ids(const std::vector<std::int64_t>& ids) {
  std::vector<LocalId> out;
  out.reserve(ids.size());
  for (auto id : ids) out.push_back(LocalId::from_row(id));
  return out;
}

// The upsert notice goes out even when nothing was written, because a snapshot may have changed
// just a name, a colour or a right. The removal notice is left out when empty.
void notice_items(PendingChanges& changes, ChangeScope scope, std::int64_t account,
                  const std::vector<std::int64_t>& written, const std::vector<std::int64_t>& removed) {
  changes.push_back(
      {scope, ChangeKind::Upserted, LocalId::from_row(account), std::nullopt, local_ids(written)});
  if (!removed.empty())
    changes.push_back(
        {scope, ChangeKind::Removed, LocalId::from_row(account), std::nullopt, local_ids(removed)});
}

// Two absent checkpoints match, as on a first synchronisation. An absent one and an empty text do
// not.
bool same_checkpoint(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// --- calendar checks ------------------------------------------------------------------------------

std::expected<void, StoreError> check_calendar_snapshot(
    std::int64_t account, const std::optional<std::vector<CalendarCatalogEntry>>& catalog,
    const std::vector<CalendarEventChanges>& changes) {
  // Stays empty when the snapshot has no catalog. The changes are then not tested against it, and
  // a calendar the store does not know is found in `apply_event_changes`.
  std::set<std::string> listed;
  if (catalog) {
    if (catalog->size() > kMaxCatalogCalendars)
      return std::unexpected(StoreError::invalid("Calendar catalog exceeds limits"));
    for (const auto& entry : *catalog) {
      // The insertion is part of the condition: it fails when the same calendar is listed twice.
      // It also fills `listed`, which the changes are tested against below.
      if (entry.remote.account_id.value() != account || entry.remote.remote_id.empty() ||
          !listed.insert(entry.remote.remote_id).second)
        return std::unexpected(StoreError::invalid("Invalid calendar catalog"));
    }
  }
  std::set<std::string> changed;
  std::size_t resources = 0;
  std::uint64_t bytes = 0;
  for (const auto& change : changes) {
    const auto& remote = change.calendar.remote;
    // With a catalog, a change has to belong to a calendar that catalog lists; a calendar may have
    // one change at most.
    if (remote.account_id.value() != account || remote.remote_id.empty() ||
        !changed.insert(remote.remote_id).second || (catalog && !listed.contains(remote.remote_id)))
      return std::unexpected(StoreError::invalid("Invalid calendar catalog"));
    if (change.earlier.size() > kMaxSnapshotResources)
      return std::unexpected(StoreError::invalid("Calendar synchronization exceeds limits"));
    std::set<std::string> seen;
    for (const auto& resource : change.events) {
      // A resource needs a revision, a body within the size limit, and a uid equal to that of its
      // master event. An event may end at the moment it starts, but not before. Server ids need to
      // be unique within a calendar, not across calendars.
      if (resource.remote.account_id.value() != account || resource.remote.remote_id.empty() ||
          !seen.insert(resource.remote.remote_id).second || !resource.remote.remote_rev ||
          resource.uid != resource.master.uid || resource.ical.empty() ||
          resource.ical.size() > kMaxSnapshotResourceBytes || resource.master.end < resource.master.start)
        return std::unexpected(StoreError::invalid("Invalid remote calendar resource"));
      ++resources;
      // The sum stops at one above the limit, so it cannot overflow however many resources follow,
      // and the test after the loop still sees it as too large. Each body was already held to its
      // own limit.
      bytes = std::min(bytes + resource.ical.size(), kMaxSnapshotBytes + 1);
    }
  }
  // The limits on resources and bytes hold for the snapshot as a whole, not per calendar, hence
  // one test after the loops.
  if (changes.size() > kMaxCatalogCalendars || resources > kMaxSnapshotResources || bytes > kMaxSnapshotBytes)
    return std::unexpected(StoreError::invalid("Calendar synchronization exceeds limits"));
  return {};
}

// Local row ids gathered over all collections of a snapshot, for the notices at the end. Tasks and
// contacts use it as well.
struct CalendarOutcome {
  std::vector<std::int64_t> written;
  std::vector<std::int64_t> removed;
};

// Leaves the sync token alone: a catalog entry says nothing about events, so the checkpoint must
// not move here.
std::expected<void, StoreError> update_calendar_properties(Database& db, std::int64_t id,
                                                           const CalendarCatalogEntry& entry) {
  QP_CHECK(raw_sql(db).execute(
      "UPDATE calendars SET name=?1,colour=?2,is_default=?3,can_write=?4,is_shared=?5,owner=?6,remote_rev=?7 "
      "WHERE id=?8",
      entry.name, entry.colour, entry.is_default, entry.can_write, entry.is_shared, entry.owner,
      entry.remote.remote_rev, id));
  return {};
}

// Brings one calendar's events up to date and then moves its checkpoint. `staged` is a reference
// because the calendars share one queue of hashes: this call takes one per resource, and the next
// calendar goes on from there.
std::expected<void, StoreError> apply_event_changes(Database& db, std::int64_t account,
                                                    const CalendarEventChanges& change,
                                                    std::span<const Fingerprint>& staged,
                                                    CalendarOutcome& out) {
  auto found = QP_TRY(absent_when_no_rows(calendar_sync_ref(db, account, change.calendar.remote.remote_id)));
  if (!found) return std::unexpected(StoreError::conflict("Calendar is no longer in the catalog"));
  const auto [calendar_id, stored_token] = *found;
  // The change was computed from the checkpoint in `since`. If the stored one differs, another
  // synchronisation came in between, and applying the change could skip or undo what that one
  // brought.
  if (!same_checkpoint(change.since, stored_token))
    return std::unexpected(StoreError::conflict("Calendar checkpoint changed"));

  const std::set<std::string> gone(change.deleted.begin(), change.deleted.end());
  const bool complete = change.complete;
  // `reported` holds all ids the server still has, `given` just those whose text came with this
  // change. For a complete change with `earlier` {a} and events {b}, and rows a, b and c stored, a
  // stays as it is, b is rewritten and c is removed. If the change is not complete, c goes only if
  // `deleted` names it.
  std::set<std::string> reported(change.earlier.begin(), change.earlier.end());
  for (const auto& resource : change.events) reported.insert(resource.remote.remote_id);
  std::set<std::string> given;
  for (const auto& resource : change.events) given.insert(resource.remote.remote_id);
  const auto refused =
      QP_TRY(refused_in(db, refused_changes::kEvents, calendar_id, account, [&](const auto& id) {
        // An id that is merely in `earlier` is no news: the server's item did not change, so a
        // refused deletion of it stays open.
        return given.contains(id) || gone.contains(id) || (complete && !reported.contains(id));
      }));
  // The rows that stay, by server id, read in the same walk that finds the rows to remove: a lookup per
  // resource walks every row of the calendar (no index leads to a server id), which made a first
  // synchronisation cost the square of the calendar's size. Of several rows of one server id (a series and
  // its changed occurrences) the series is the one a resource's text replaces.
  struct KeptRow {
    std::int64_t id = 0;
    std::optional<Bytes> blob;
    bool series = false;
  };
  std::unordered_map<std::string, KeptRow> kept;
  {
    // The last column is 1 for a series and 0 for a changed occurrence, which has a recurrence id.
    auto stmt = QP_TRY(raw_sql(db).prepare(
        "SELECT id,remote_id,ical_blob_hash,recurrence_id IS NULL FROM events WHERE calendar_id=?1"));
    QP_CHECK(stmt.bind_all(calendar_id));
    // Rows to delete are collected first, so that the table does not change while the statement
    // walks it.
    std::vector<std::tuple<std::int64_t, std::optional<Bytes>>> doomed;
    std::set<std::string> sent_again;
    while (QP_TRY(stmt.step())) {
      auto remote_id = QP_TRY(stmt.get<std::optional<std::string>>(1));
      // A row without a server id is not yet known to the server, so the snapshot says nothing
      // about it.
      if (!remote_id) continue;
      const bool removed_there = gone.contains(*remote_id) || (complete && !reported.contains(*remote_id));
      // Tested before the removal, so that a row with a refused edit is neither deleted nor
      // offered for replacement.
      if (refused.retained(*remote_id)) {
        if (removed_there) sent_again.insert(*remote_id);
        continue;
      }
      if (removed_there) {
        doomed.emplace_back(QP_TRY(stmt.get<std::int64_t>(0)), QP_TRY(stmt.get<std::optional<Bytes>>(2)));
        continue;
      }
      KeptRow row{QP_TRY(stmt.get<std::int64_t>(0)), QP_TRY(stmt.get<std::optional<Bytes>>(2)),
                  QP_TRY(stmt.get<bool>(3))};
      // `row` is passed as a copy, so it is still whole when the insertion fails. If an occurrence
      // is read first and its series later, the series takes the place; between two occurrences
      // the first one stays.
      auto [at, added] = kept.try_emplace(std::move(*remote_id), row);
      if (!added && row.series && !at->second.series) at->second = std::move(row);
    }
    for (const auto& [id, hash] : doomed) {
      // The hash was read before the delete, as the row can no longer tell it afterwards.
      QP_CHECK(raw_sql(db).execute("DELETE FROM events WHERE id=?1", id));
      QP_CHECK(release_row_blob(db, hash));
      out.removed.push_back(id);
    }
    QP_CHECK(send_retained_again(db, refused_changes::kEvents, account, refused, sent_again));
  }

  for (const auto& resource : change.events) {
    // One hash is taken per resource before anything else is decided, even for a resource that is
    // then skipped. Taking it later would give each following resource the body of another.
    if (staged.empty()) return std::unexpected(StoreError::invalid("Missing staged calendar body"));
    const Fingerprint hash = staged.front();
    staged = staged.subspan(1);
    if (refused.retained(resource.remote.remote_id)) {
      // The staged body will not be used by a row, so its reference goes back; the item keeps its
      // local text and takes the new revision.
      QP_CHECK(release_staged(db, hash));
      QP_CHECK(take_server_revision(db, refused_changes::kEvents, calendar_id, resource.remote));
      continue;
    }
    auto existing = kept.find(resource.remote.remote_id);
    std::int64_t id = 0;
    if (existing != kept.end()) {
      id = existing->second.id;
      // The staged reference is already held at this point, so when the body is unchanged, giving
      // back the old reference does not leave the blob without one.
      QP_CHECK(release_row_blob(db, existing->second.blob));
    } else {
      id = QP_TRY(next_local_row_id(db, LocalIdKind::Event));
      // A minimal row; the two writes below fill in the rest, for new and existing events alike.
      QP_CHECK(raw_sql(db).execute(
          "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) VALUES(?1,?2,?3,?4,?5)", id, calendar_id,
          resource.master.uid, resource.master.start.unix_seconds, resource.master.end.unix_seconds));
    }
    QP_CHECK(positive_id(id));
    QP_CHECK(event_columns::write_event_columns(db, id, resource.master, hash));
    QP_CHECK(raw_sql(db).execute(
        "UPDATE events SET remote_id=?1,remote_rev=?2,uid=?3,recurrence_id=?4 WHERE id=?5",
        resource.remote.remote_id, resource.remote.remote_rev, resource.master.uid,
        resource.master.recurrence_id, id));
    out.written.push_back(id);
  }

  const auto& entry = change.calendar;
  // The new token is written in the same transaction as the events it covers. Stored without them,
  // it would make the next synchronisation skip these changes.
  QP_CHECK(raw_sql(db).execute(
      "UPDATE calendars SET name=?1,colour=?2,is_default=?3,can_write=?4,is_shared=?5,owner=?6,remote_rev=?7,"
      "sync_token=?8 WHERE id=?9",
      entry.name, entry.colour, entry.is_default, entry.can_write, entry.is_shared, entry.owner,
      entry.remote.remote_rev, change.sync_token, calendar_id));
  return {};
}

// Refuses while local changes wait to be sent, then brings in the catalog, then the events, and
// last removes calendars the catalog no longer lists. `staged` is this function's own cursor; the
// calls for the single calendars advance it.
std::expected<void, StoreError> apply_calendar_rows(
    Database& db, std::int64_t account, const std::optional<std::vector<CalendarCatalogEntry>>& catalog,
    const std::vector<CalendarEventChanges>& changes, std::span<const Fingerprint> staged,
    CalendarOutcome& out) {
  // Changes still to be sent hold the snapshot back; one the server refused as a conflict does not (it
  // would hold the account's calendars back for good), its item keeps the local content instead.
  if (QP_TRY(raw_sql(db).query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND kind IN "
          "('\"UpsertEvent\"','\"DeleteEvent\"') AND state IN ('pending','inflight'))",
          account)))
    return std::unexpected(
        StoreError::conflict("Pending calendar changes must finish before inbound synchronization"));
  auto kind = QP_TRY(absent_when_no_rows(account_kind(db, account)));
  if (!kind) return std::unexpected(StoreError::not_found());
  if (!quillpost_contracts::provider::behaviour_of_store_text(*kind).syncs_with_server)
    return std::unexpected(StoreError::forbidden());
  // The kinds read as JSON, so that an operation whose kind is stored in another JSON spelling (written by
  // another version, or damaged) holds the snapshot back as well.
  if (QP_TRY(has_pending_event_ops(db, account)))
    return std::unexpected(StoreError::conflict("Replay calendar edits before synchronization"));

  // Read before the catalog inserts anything, so the removal at the end considers just calendars
  // that were there at the start.
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> before;
  {
    auto stmt = QP_TRY(raw_sql(db).prepare("SELECT id,remote_id FROM calendars WHERE account_id=?1"));
    QP_CHECK(stmt.bind_all(account));
    while (QP_TRY(stmt.step()))
      before.emplace_back(QP_TRY(stmt.get<std::int64_t>(0)), QP_TRY(stmt.get<std::optional<std::string>>(1)));
  }

  std::set<std::string> listed;
  if (catalog) {
    // New calendars get their rows here, before the changes are applied, because
    // `apply_event_changes` refuses a calendar it cannot find.
    for (const auto& entry : *catalog) {
      listed.insert(entry.remote.remote_id);
      auto id = QP_TRY(absent_when_no_rows(calendar_id_by_remote_id(db, account, entry.remote.remote_id)));
      if (!id) {
        id = QP_TRY(next_local_row_id(db, LocalIdKind::Calendar));
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO calendars(id,account_id,remote_id,name,colour) VALUES(?1,?2,?3,?4,?5)", *id, account,
            entry.remote.remote_id, entry.name, entry.colour));
      }
      // Needed for a new calendar too, as the insert sets just its name and colour.
      QP_CHECK(update_calendar_properties(db, *id, entry));
    }
  }

  for (const auto& change : changes) {
    QP_CHECK(apply_event_changes(db, account, change, staged, out));
  }

  // Without a catalog nothing is known about missing calendars, so none is removed.
  if (catalog) {
    for (const auto& [calendar_id, remote_id] : before) {
      // A calendar without a server id counts as unlisted and goes as well.
      if (remote_id && listed.contains(*remote_id)) continue;
      auto stmt = QP_TRY(raw_sql(db).prepare("SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1"));
      QP_CHECK(stmt.bind_all(calendar_id));
      // The events' blob references are released and their ids noted while the rows can still be
      // read, before the calendar's own row is deleted.
      while (QP_TRY(stmt.step())) {
        const auto id = QP_TRY(stmt.get<std::int64_t>(0));
        QP_CHECK(positive_id(id));
        QP_CHECK(release_row_blob(db, QP_TRY(stmt.get<std::optional<Bytes>>(1))));
        out.removed.push_back(id);
      }
      QP_CHECK(raw_sql(db).execute("DELETE FROM calendars WHERE id=?1", calendar_id));
    }
  }
  return {};
}

// --- collaboration helpers ------------------------------------------------------------------------

std::expected<void, StoreError> check_collaboration_snapshot(
    std::int64_t account, const std::vector<CollaborationCollection>& collections, CollaborationKind kind) {
  // A snapshot holds one kind of collection; a task list among address books, or the reverse, is
  // refused below.
  const bool tasks = kind == CollaborationKind::Tasks;
  std::set<std::string> collection_ids;
  std::size_t resources = 0;
  std::uint64_t bytes = 0;
  for (const auto& collection : collections) {
    if (collection.tasks != tasks || collection.remote.account_id.value() != account ||
        collection.remote.remote_id.empty() || !collection_ids.insert(collection.remote.remote_id).second)
      return std::unexpected(StoreError::invalid("Invalid collaboration collection"));
    if (collection.kept.size() > kMaxSnapshotResources)
      return std::unexpected(StoreError::invalid("Collaboration sync exceeds limits"));
    std::set<std::string> seen;
    for (const auto& resource : collection.resources) {
      // Checks the account, the revision, the body size and repeated ids. Whether the body could
      // be parsed is not tested here but in `apply_collection`, and just for resources that get
      // written.
      if (resource.remote.account_id.value() != account || !resource.remote.remote_rev ||
          resource.body.size() > kMaxSnapshotResourceBytes || !seen.insert(resource.remote.remote_id).second)
        return std::unexpected(StoreError::invalid("Invalid collaboration resource"));
      ++resources;
      bytes = std::min(bytes + resource.body.size(), kMaxSnapshotBytes + 1);
    }
  }
  if (collections.size() > kMaxSnapshotCollections || resources > kMaxSnapshotResources ||
      bytes > kMaxSnapshotBytes)
    return std::unexpected(StoreError::invalid("Collaboration sync exceeds limits"));
  return {};
}

// The statements and id kinds that differ between tasks and contacts. Both sets take their
// parameters in the same order and return the same columns, so `apply_collection` can bind and
// read them without asking for the kind. A change to one set has to be made in the other too.
struct CollectionTables {
  std::string_view insert_collection;
  std::string_view update_collection;
  // Gives the row id, the server id and the body's hash, read by position.
  std::string_view item_rows;
  std::string_view delete_item;
  // Makes collections that the snapshot does not name read-only; they are kept, not deleted.
  std::string_view read_only_rest;
  LocalIdKind collection_kind;
  LocalIdKind item_kind;
  ChangeScope scope;
};

CollectionTables tables_of(CollaborationKind kind) {
  if (kind == CollaborationKind::Tasks)
    return {"INSERT INTO task_lists(id,account_id,remote_id,name,can_write) VALUES(?1,?2,?3,?4,?5)",
            "UPDATE task_lists SET name=?1,can_write=?2,sync_token=?3 WHERE id=?4",
            "SELECT id,remote_id,vtodo_blob_hash FROM tasks WHERE list_id=?1",
            "DELETE FROM tasks WHERE id=?1",
            "UPDATE task_lists SET can_write=0 WHERE account_id=?1 AND remote_id NOT IN "
            "(SELECT value FROM json_each(?2))",
            LocalIdKind::TaskList,
            LocalIdKind::Task,
            ChangeScope::Tasks};
  return {"INSERT INTO addressbooks(id,account_id,remote_id,name,can_write) VALUES(?1,?2,?3,?4,?5)",
          "UPDATE addressbooks SET name=?1,can_write=?2,sync_token=?3 WHERE id=?4",
          "SELECT id,remote_id,vcard_blob_hash FROM contacts WHERE addressbook_id=?1",
          "DELETE FROM contacts WHERE id=?1",
          "UPDATE addressbooks SET can_write=0 WHERE account_id=?1 AND remote_id NOT IN "
          "(SELECT value FROM json_each(?2))",
          LocalIdKind::AddressBook,
          LocalIdKind::Contact,
          ChangeScope::Contacts};
}

// Turns an exception from the codec into a `StoreError`, so that it reaches the caller as a result
// like the other failures.
std::expected<std::string, StoreError> json_text_of(const model::Task& task) {
  try {
    return quillpost_contracts::json::to_json_text(task);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
}

// Inserts the task or updates the row with this id. `resource.task` must be set;
// `apply_collection` checks that first. On an update the list, uid and server id are left out,
// because the row was found by list and server id and its uid was compared.
std::expected<void, StoreError> write_task_row(Database& db, std::int64_t id, std::int64_t list_id,
                                               const CollaborationResource& resource,
                                               const Fingerprint& hash) {
  // A copy that takes the local ids, the server reference and the blob hash, so that the stored
  // JSON agrees with the columns beside it.
  model::Task task = *resource.task;
  task.id = LocalId::from_row(id);
  task.list_id = LocalId::from_row(list_id);
  task.remote = resource.remote;
  task.vtodo_blob_ref = hash;
  const std::string data = QP_TRY(json_text_of(task));
  // The status column holds the JSON form, as `write_stored_json` gives it, not a bare word.
  const std::string status = write_stored_json(task.status);
  QP_CHECK(raw_sql(db).execute(
      "INSERT INTO "
      "tasks(id,list_id,uid,remote_id,remote_rev,vtodo_blob_hash,title,status,due_sort,data_json) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET remote_rev=excluded.remote_rev,"
      "vtodo_blob_hash=excluded.vtodo_blob_hash,title=excluded.title,status=excluded.status,"
      "due_sort=excluded.due_sort,data_json=excluded.data_json",
      id, list_id, task.uid, resource.remote.remote_id, resource.remote.remote_rev, hash_param(hash),
      task.title, status, task_due_sort(task.due), data));
  return {};
}

// The counterpart of `write_task_row` for contacts, with the same rules for new and existing rows.
// There is no JSON copy of the whole contact; just the emails, phones and addresses are stored as
// JSON.
std::expected<void, StoreError> write_contact_row(Database& db, std::int64_t id, std::int64_t book_id,
                                                  const CollaborationResource& resource,
                                                  const Fingerprint& hash) {
  const model::Contact& c = *resource.contact;
  QP_CHECK(raw_sql(db).execute(
      "INSERT INTO "
      "contacts(id,addressbook_id,uid,remote_id,remote_rev,vcard_blob_hash,display_name,given,family,"
      "org,title,emails_json,phones_json,addresses_json,notes) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,"
      "?14,?15) ON CONFLICT(id) DO UPDATE SET remote_rev=excluded.remote_rev,vcard_blob_hash=excluded."
      "vcard_blob_hash,display_name=excluded.display_name,given=excluded.given,family=excluded.family,org="
      "excluded.org,title=excluded.title,emails_json=excluded.emails_json,phones_json=excluded.phones_json,"
      "addresses_json=excluded.addresses_json,notes=excluded.notes",
      id, book_id, c.uid, resource.remote.remote_id, resource.remote.remote_rev, hash_param(hash),
      c.display_name, c.given, c.family, c.org, c.title, write_stored_json(c.emails),
      write_stored_json(c.phones), write_stored_json(c.addresses), c.notes));
  return {};
}

// Applies one task list or address book: finds or creates its row, sorts the stored items into
// kept, retained and removed, writes the resources and then stores the new checkpoint. As with
// calendars, `staged` is shared by all collections of the snapshot.
std::expected<void, StoreError> apply_collection(Database& db, std::int64_t account, CollaborationKind kind,
                                                 const CollectionTables& t,
                                                 const CollaborationCollection& collection,
                                                 std::span<const Fingerprint>& staged, CalendarOutcome& out) {
  auto found = QP_TRY(
      absent_when_no_rows(collaboration_collection_sync_ref(db, kind, account, collection.remote.remote_id)));
  std::int64_t collection_id = 0;
  if (!found) {
    // A base checkpoint means the snapshot holds changes to a collection already stored. If that
    // collection is gone, the changes alone would leave it incomplete, so a new row is created
    // just for a snapshot without a base.
    if (collection.base_checkpoint)
      return std::unexpected(StoreError::conflict("Collaboration checkpoint changed"));
    collection_id = QP_TRY(next_local_row_id(db, t.collection_kind));
    QP_CHECK(raw_sql(db).execute(t.insert_collection, collection_id, account, collection.remote.remote_id,
                                 collection.name, collection.can_write));
  } else {
    collection_id = std::get<0>(*found);
    // Another synchronisation moved the checkpoint since the snapshot was computed, so the
    // snapshot no longer fits the stored items.
    if (!same_checkpoint(collection.base_checkpoint, std::get<1>(*found)))
      return std::unexpected(StoreError::conflict("Collaboration checkpoint changed"));
  }
  QP_CHECK(positive_id(collection_id));

  // Items the server still holds but could not be read count as reported: they stay as they are.
  std::set<std::string> reported(collection.kept.begin(), collection.kept.end());
  for (const auto& resource : collection.resources) reported.insert(resource.remote.remote_id);
  const auto& item_kind =
      kind == CollaborationKind::Contacts ? refused_changes::kContacts : refused_changes::kTasks;
  // Kept items are not in this set: nothing new came for them, so a refused deletion of such an
  // item is not closed.
  std::set<std::string> given;
  for (const auto& resource : collection.resources) given.insert(resource.remote.remote_id);
  const auto refused = QP_TRY(refused_in(db, item_kind, collection_id, account, [&](const auto& id) {
    return given.contains(id) || snapshot_removes_item(collection, reported, id);
  }));
  {
    auto stmt = QP_TRY(raw_sql(db).prepare(t.item_rows));
    QP_CHECK(stmt.bind_all(collection_id));
    std::vector<std::tuple<std::int64_t, std::optional<Bytes>>> doomed;
    std::set<std::string> sent_again;
    while (QP_TRY(stmt.step())) {
      auto remote_id = QP_TRY(stmt.get<std::optional<std::string>>(1));
      // An item without a server id was made locally; the snapshot cannot speak for it.
      if (!remote_id) continue;
      const bool removed_there = snapshot_removes_item(collection, reported, *remote_id);
      // An item with a refused edit is skipped by the removal. If the server removed it, its edit
      // is sent again as a new item.
      if (refused.retained(*remote_id)) {
        if (removed_there) sent_again.insert(*remote_id);
        continue;
      }
      if (removed_there)
        doomed.emplace_back(QP_TRY(stmt.get<std::int64_t>(0)), QP_TRY(stmt.get<std::optional<Bytes>>(2)));
    }
    QP_CHECK(send_retained_again(db, item_kind, account, refused, sent_again));
    for (const auto& [id, hash] : doomed) {
      QP_CHECK(positive_id(id));
      QP_CHECK(raw_sql(db).execute(t.delete_item, id));
      // A task row gives its reference back through the table's trigger.
      if (kind == CollaborationKind::Contacts) {
        QP_CHECK(release_row_blob(db, hash));
      }
      out.removed.push_back(id);
    }
  }

  for (const auto& resource : collection.resources) {
    // One hash per resource, taken before the skip below, so that hashes and resources stay in
    // step.
    if (staged.empty()) return std::unexpected(StoreError::invalid("Missing staged collaboration body"));
    const Fingerprint hash = staged.front();
    staged = staged.subspan(1);
    if (refused.retained(resource.remote.remote_id)) {
      QP_CHECK(release_staged(db, hash));
      QP_CHECK(take_server_revision(db, item_kind, collection_id, resource.remote));
      continue;
    }
    auto existing = QP_TRY(
        absent_when_no_rows(collaboration_item_ref(db, kind, collection_id, resource.remote.remote_id)));
    // The body arrives read; one that was not is one that cannot be parsed.
    if (kind == CollaborationKind::Tasks ? !resource.task : !resource.contact)
      return std::unexpected(StoreError::invalid(
          kind == CollaborationKind::Tasks ? "Cannot parse remote VTODO" : "Cannot parse remote vCard"));
    const std::string& uid = kind == CollaborationKind::Tasks ? resource.task->uid : resource.contact->uid;
    std::int64_t id = 0;
    if (existing) {
      // The uid identifies the item itself. A server id that now carries another uid is refused
      // instead of overwriting the stored item with a different one.
      if (std::get<2>(*existing) != uid)
        return std::unexpected(StoreError::conflict("Remote resource UID changed"));
      // On an update the old reference is given back here for tasks and contacts alike, before the
      // row takes the staged hash.
      QP_CHECK(release_row_blob(db, std::get<1>(*existing)));
      id = std::get<0>(*existing);
    } else {
      id = QP_TRY(next_local_row_id(db, t.item_kind));
    }
    QP_CHECK(positive_id(id));
    if (kind == CollaborationKind::Tasks) {
      QP_CHECK(write_task_row(db, id, collection_id, resource, hash));
    } else {
      QP_CHECK(write_contact_row(db, id, collection_id, resource, hash));
    }
    out.written.push_back(id);
  }
  // Last, so the checkpoint moves together with the items written and removed above.
  QP_CHECK(raw_sql(db).execute(t.update_collection, collection.name, collection.can_write,
                               collection.new_checkpoint, collection_id));
  return {};
}

// `sql` takes the account as its one parameter and must return the server id, then the token. The
// token may be NULL, for a collection without a checkpoint.
std::expected<std::vector<StoredCheckpoint>, StoreError> read_checkpoints(const Store& store,
                                                                          std::string_view sql,
                                                                          std::int64_t account) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db()).prepare(sql));
  QP_CHECK(stmt.bind_all(account));
  std::vector<StoredCheckpoint> out;
  while (QP_TRY(stmt.step()))
    out.push_back({QP_TRY(stmt.get<std::string>(0)), QP_TRY(stmt.get<std::optional<std::string>>(1))});
  return out;
}

}  // namespace

// The tokens returned here are what `CalendarEventChanges::since` is compared with when the
// fetched changes are applied.
std::expected<std::vector<StoredCheckpoint>, StoreError> list_account_calendars(const Store& store,
                                                                                std::int64_t account) {
  return read_checkpoints(
      store,
      "SELECT remote_id,sync_token FROM calendars WHERE account_id=?1 AND remote_id IS NOT NULL ORDER BY id",
      account);
}

// The tokens are what `base_checkpoint` is compared with in `apply_collection`.
std::expected<std::vector<StoredCheckpoint>, StoreError> list_account_collections(const Store& store,
                                                                                  std::int64_t account,
                                                                                  CollaborationKind kind) {
  return read_checkpoints(
      store,
      kind == CollaborationKind::Tasks
          ? "SELECT remote_id,sync_token FROM task_lists WHERE account_id=?1 ORDER BY id"
          : "SELECT remote_id,sync_token FROM addressbooks WHERE account_id=?1 AND remote_id "
            "IS NOT NULL ORDER BY id",
      account);
}

std::expected<void, StoreError> apply_calendar_snapshot(
    const Store& store, std::int64_t account, const std::optional<std::vector<CalendarCatalogEntry>>& catalog,
    const std::vector<CalendarEventChanges>& changes) {
  // An account that is gone or being removed takes nothing, Local Folders has no server to follow.
  const auto settings = QP_TRY(load_account_settings(store, account));
  if (!quillpost_contracts::provider::behaviour_of(settings.kind).syncs_with_server)
    return std::unexpected(StoreError::forbidden());
  QP_CHECK(check_calendar_snapshot(account, catalog, changes));
  // Flattens the bodies calendar by calendar, in the order in which `apply_calendar_rows` takes
  // the hashes. The pointers lead into `changes`, which stays unchanged throughout.
  std::vector<const std::string*> bodies;
  for (const auto& change : changes)
    for (const auto& resource : change.events) bodies.push_back(&resource.ical);
  // The bodies are stored before the write transaction starts, so the transaction does not have to
  // wait for the files.
  const auto staged = QP_TRY(stage_bodies(store, bodies));
  auto applied = run_write_transaction(
      store, [&](Database& db, PendingChanges& notices) -> std::expected<void, StoreError> {
        CalendarOutcome out;
        QP_CHECK(apply_calendar_rows(db, account, catalog, changes, staged, out));
        notice_items(notices, ChangeScope::Events, account, out.written, out.removed);
        return {};
      });
  // After a success the references belong to the event rows and are not given back. On failure a
  // release error is reported in place of the error that stopped the application.
  if (!applied) return std::unexpected(unstage(store, staged, applied.error(), true));
  return {};
}

std::expected<void, StoreError> apply_collaboration_snapshot(const Store& store, std::int64_t account,
                                                             std::vector<CollaborationCollection> collections,
                                                             CollaborationKind kind) {
  // The checks that need no database come first; the account's kind and its waiting changes are
  // tested inside the transaction.
  QP_CHECK(check_collaboration_snapshot(account, collections, kind));
  // Same flattening as for calendars; the loop over `collections` in the transaction has to keep
  // this order.
  std::vector<const std::string*> bodies;
  for (const auto& collection : collections)
    for (const auto& resource : collection.resources) bodies.push_back(&resource.body);
  const auto staged = QP_TRY(stage_bodies(store, bodies));
  const CollectionTables t = tables_of(kind);
  auto applied = run_write_transaction(
      store, [&](Database& db, PendingChanges& notices) -> std::expected<void, StoreError> {
        const auto account_kind_text = QP_TRY(account_kind(db, account));
        if (!quillpost_contracts::provider::behaviour_of_store_text(account_kind_text).syncs_with_server)
          return std::unexpected(StoreError::forbidden());
        if (QP_TRY(has_pending_collaboration_ops(db, account, kind)))
          return std::unexpected(StoreError::conflict(
              "Pending collaboration changes must finish before inbound synchronization"));
        // Declared outside the loop, so that each collection goes on where the one before stopped
        // taking hashes.
        std::span<const Fingerprint> rest(staged);
        CalendarOutcome out;
        std::vector<std::string> listed;
        for (const auto& collection : collections) {
          QP_CHECK(apply_collection(db, account, kind, t, collection, rest, out));
          listed.push_back(collection.remote.remote_id);
        }
        // The names go in as one JSON array. With the lists a and b stored and just a in the
        // snapshot, b loses its write right. An empty snapshot makes all collections of the
        // account read-only, since `NOT IN` an empty set is true.
        QP_CHECK(raw_sql(db).execute(t.read_only_rest, account, write_stored_json(listed)));
        notice_items(notices, t.scope, account, out.written, out.removed);
        return {};
      });
  // Here the application's own error is returned, even if a release fails too.
  if (!applied) return std::unexpected(unstage(store, staged, applied.error(), false));
  return {};
}

// Gives a due date as text that sorts by time. A plain date is returned as it stands and comes
// before all moments of that day, being the start of their text. Without a due date the column is
// NULL.
std::optional<std::string> task_due_sort(const std::optional<model::TaskDate>& due) {
  if (!due) return std::nullopt;
  if (const auto* date = due->if_date()) return date->text;
  // A due value that is not a date is an instant, so the pointer is set here.
  const auto at = due->if_instant()->at;
  const auto seconds = std::chrono::sys_seconds(std::chrono::seconds(at.unix_seconds));
  // `floor` rounds towards the past, so times before 1970 work as well: -1 second gives the day
  // 1969-12-31 and the time 23:59:59. Plain truncation would give 1970-01-01 with a negative time.
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string text = buffer;
  // Padded to nine digits, then cut at the trailing zeros: 1500000 nanoseconds become 001500000
  // and then .0015. A value other than 0 has a nonzero digit, so the loop stops before the text is
  // empty.
  if (at.nanos != 0) {
    std::snprintf(buffer, sizeof buffer, "%09u", static_cast<unsigned>(at.nanos));
    std::string fraction = buffer;
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  // The offset is fixed because the time was computed in UTC. As `+` sorts before `.` and before
  // digits, a whole second comes before its own fractions, and .5 before .55.
  return text + "+00:00";
}

// Decides whether the snapshot removes a stored item. An id named in `deleted` goes even if
// `contained` holds it too. Otherwise absence counts just for a full snapshot: with `contained`
// {a}, a stored b is removed by a full snapshot and left alone by a partial one.
bool snapshot_removes_item(const CollaborationCollection& snapshot, const std::set<std::string>& contained,
                           std::string_view remote_id) {
  if (std::find(snapshot.deleted.begin(), snapshot.deleted.end(), remote_id) != snapshot.deleted.end())
    return true;
  return snapshot.full && !contained.contains(std::string(remote_id));
}

}  // namespace quillpost_store
