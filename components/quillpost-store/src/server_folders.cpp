/*
 * Brings one account's stored folders in line with a listing from its server, in two separate
 * write transactions. `apply_server_folders` checks the whole list before it opens its
 * transaction, then upgrades old ids if asked, reads the stored rows once, writes the folders that
 * differ and links parents in a second pass. Stored folders missing from the list survive that
 * step; `prune_removed_folders` deletes them once no mail, child folder or unfinished work stands
 * in the way. The server id joins listing and rows, while the local row id stays the same across
 * updates.
 */
#include "quillpost_store/parts/server_folders.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store::remote {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::support::RemoteFolder;
using quillpost_contracts::support::ServerIdUpgrade;

namespace {

// Refuses an empty name and names with control characters: bytes below 0x20, 0x7f, and the range
// U+0080 to U+009F, which UTF-8 writes as 0xc2 followed by 0x80 to 0x9f. So the bytes c2 85 are
// refused and c2 a0 (a no-break space) passes. Other multi-byte text goes through unexamined; this
// does not prove the name is well-formed UTF-8.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Without the cast, a platform with signed `char` would see bytes from 0x80 up as negative,
    // and each accented letter would fail the test against 0x20.
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// An absent role stays absent, so the column is bound as NULL and a stored NULL compares equal to
// it in `listed_folder_cells`.
std::optional<std::string> role_text(const std::optional<model::FolderRole>& role) {
  if (!role) return std::nullopt;
  return std::string(model::to_store_text(*role));
}

// The list holds each folder once, with a valid name, within the account, and every parent chain
// ends at a listed root within 256 levels. Fills `by_remote` with the listed folders by server id.
std::expected<void, StoreError> check_server_folder_list(
    std::int64_t account_id, const std::vector<RemoteFolder>& list,
    std::unordered_map<std::string_view, const RemoteFolder*>& by_remote) {
  // Tested before the map reserves room, so an oversized list costs no memory. 50000 entries pass,
  // 50001 do not.
  if (list.size() > 50000) return std::unexpected(StoreError::invalid("Too many server folders"));
  by_remote.reserve(list.size());
  for (const auto& entry : list) {
    QP_CHECK(check_remote_ref(account_id, entry.remote));
    if (!valid_name(entry.name))
      return std::unexpected(StoreError::invalid("Invalid or duplicate server folder"));
    // The keys are views into the strings of `list`, and the values point at its entries, so the
    // list must neither change nor go away while the map is in use. A failed insertion is how a
    // repeated server id shows.
    if (!by_remote.emplace(entry.remote.remote_id, &entry).second) {
      return std::unexpected(StoreError::invalid("Invalid or duplicate server folder"));
    }
    if (entry.parent) {
      QP_CHECK(check_remote_ref(account_id, *entry.parent));
    }
  }
  // Parents are followed in a second pass because a child may be listed before its parent; the map
  // has to be complete first.
  for (const auto& entry : list) {
    // The walk starts with the folder's own id, so a folder that names itself as parent is caught
    // at the first step.
    std::unordered_set<std::string_view> walk{entry.remote.remote_id};
    const RemoteFolder* at = &entry;
    while (at->parent) {
      std::string_view parent = at->parent->remote_id;
      // The set counts the folder and the ancestors met so far. A folder with 255 ancestors fills
      // it to 256 and passes; one more ancestor makes 257 and is refused. A repeated id means a
      // cycle, which would otherwise keep this loop running.
      if (!walk.insert(parent).second || walk.size() >= 257) {
        return std::unexpected(StoreError::invalid("Cyclic or overly deep server folders"));
      }
      auto found = by_remote.find(parent);
      if (found == by_remote.end())
        return std::unexpected(StoreError::invalid("Server folder parent is missing"));
      at = found->second;
    }
  }
  return {};
}

// The provider's one-time id upgrade: while a stored folder id lacks the current form, every folder and
// message id of the account without it takes the prefix (and the folders lose their sync tokens);
// refused while mail work of the account is pending. True when a folder changed.
std::expected<bool, StoreError> upgrade_server_ids(Database& db, std::int64_t account_id,
                                                   const ServerIdUpgrade& upgrade) {
  // The current form is compared as text whose ASCII letters may differ in case (no wildcards). An
  // upgraded id must have the current form, or the next application would prefix it again.
  if (upgrade.current_form.empty() || !upgrade.prefix.starts_with(upgrade.current_form))
    return std::unexpected(StoreError::invalid("Invalid server ID upgrade"));
  // `IS NOT` compares the start of each id with the form. With the form `ab`, the id `AB7` counts
  // as current and `x7` as old; an id shorter than the form is compared whole and counts as old.
  // The folders alone decide: if none is old, the messages are not looked at.
  auto old_form = QP_TRY(raw_sql(db).query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM folders WHERE account_id=?1 AND is_virtual=0 AND remote_id IS NOT NULL "
      "AND lower(substr(remote_id,1,length(?2))) IS NOT lower(?2))",
      account_id, upgrade.current_form));
  if (!old_form) return false;
  // Any local operation not yet done blocks the upgrade, whatever its state, which is stricter
  // than the test in `prune_removed_folders`. A job blocks it if the account is its source or its
  // target.
  auto busy = QP_TRY(raw_sql(db).query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state<>'done') OR EXISTS(SELECT "
      "1 FROM jobs "
      "WHERE state NOT IN ('done','cancelled') AND (json_extract(source_json,'$.account_id')=?2 OR "
      "json_extract(target_json,'$.account_id')=?2))",
      account_id, std::to_string(account_id)));
  // The text users know from the one kind that upgrades today.
  if (busy)
    return std::unexpected(StoreError::conflict("Finish pending mail work before the JMAP ID upgrade"));
  // The condition is the one the first query used, so ids already in the current form are left
  // alone and a second run changes nothing. With the form `ab` and the prefix `ab-`, `x7` becomes
  // `ab-x7`, which no longer matches.
  auto folders_done = QP_TRY(raw_sql(db).execute(
      "UPDATE folders SET remote_id=?3||remote_id,sync_token=NULL WHERE account_id=?1 AND is_virtual=0 "
      "AND remote_id IS NOT NULL AND lower(substr(remote_id,1,length(?2))) IS NOT lower(?2)",
      account_id, upgrade.current_form, upgrade.prefix));
  // Messages change in the same transaction as the folders, so the two tables cannot end up with
  // ids of different forms. Their count is not part of the result.
  QP_CHECK(raw_sql(db).execute(
      "UPDATE messages SET remote_id=?3||remote_id WHERE account_id=?1 AND remote_id IS NOT NULL "
      "AND lower(substr(remote_id,1,length(?2))) IS NOT lower(?2)",
      account_id, upgrade.current_form, upgrade.prefix));
  return folders_done > 0;
}

// One column of a folder row as the store holds it, for comparing with what the listing would write.
// A value of any other storage class never matches, so the row is written and the write decides.
struct Unmatched {
  // False even against another `Unmatched`, so one such cell makes the whole row unequal to the
  // listing.
  bool operator==(const Unmatched&) const { return false; }
};
using FolderCell = std::variant<std::monostate, std::int64_t, std::string, Unmatched>;

FolderCell cell_of(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

// SQLite has no boolean storage class; flags come back as integers, so they are compared as 0 or
// 1.
FolderCell cell_of(bool value) { return std::int64_t{value ? 1 : 0}; }

// The columns the listing writes for a folder, in the order `kStoredFolderColumns` reads them.
std::vector<FolderCell> listed_folder_cells(const RemoteFolder& entry, bool subscribed) {
  // Eighteen cells, matching columns 2 to 19 of the query. A column added to the folder write has
  // to be added here and in the query at the same position. If the two lists differ in length or
  // order, unchanged folders look changed and are written on every pass.
  return {entry.name,
          entry.full_path,
          cell_of(role_text(entry.role)),
          cell_of(role_text(entry.shared_role)),
          cell_of(entry.owner),
          cell_of(entry.is_shared),
          cell_of(entry.can_write),
          cell_of(entry.can_mark_seen),
          cell_of(entry.can_mark_keywords),
          cell_of(entry.can_add_items),
          cell_of(entry.can_submit),
          cell_of(entry.can_remove_items),
          cell_of(entry.can_create_child),
          cell_of(entry.can_rename),
          cell_of(entry.can_delete),
          cell_of(entry.remote.remote_rev),
          cell_of(subscribed),
          cell_of(entry.is_virtual)};
}

// Rows without a server id are left out, since no listed folder could be matched to them.
constexpr std::string_view kStoredFolderColumns =
    "SELECT id,remote_id,name,full_path,role,shared_role,owner,is_shared,can_write,can_mark_seen,"
    "can_mark_keywords,can_add_items,can_submit,can_remove_items,can_create_child,can_rename,can_delete,"
    "remote_rev,is_subscribed,is_virtual FROM folders WHERE account_id=?1 AND remote_id IS NOT NULL";

struct StoredFolder {
  std::int64_t id = 0;
  std::vector<FolderCell> cells;
};

// The account's server folders as stored, by server id: the row to update for each listed folder,
// and what it holds, so that a folder the listing gives unchanged is not written again.
std::expected<std::unordered_map<std::string, StoredFolder>, StoreError> stored_server_folders(
    Database& db, std::int64_t account_id) {
  std::unordered_map<std::string, StoredFolder> stored;
  // Read in one walk of the account's folders, so that the caller needs no query per listed folder
  // to find its row.
  auto stmt = QP_TRY(raw_sql(db).prepare(kStoredFolderColumns));
  QP_CHECK(stmt.bind_all(account_id));
  while (QP_TRY(stmt.step())) {
    StoredFolder row;
    row.id = QP_TRY(stmt.get<std::int64_t>(0));
    auto remote_id = QP_TRY(stmt.get<std::string>(1));
    // Columns 0 and 1 are the row id and the server id, kept apart from the cells. The remaining
    // ones go in by storage class, without conversion; a real number or a blob falls to the
    // default case.
    for (int column = 2; column < stmt.column_count(); ++column) {
      switch (stmt.column_type(column)) {
        case ColumnType::Null:
          row.cells.emplace_back(std::monostate{});
          break;
        case ColumnType::Integer:
          row.cells.emplace_back(QP_TRY(stmt.column_int64(column)));
          break;
        case ColumnType::Text:
          row.cells.emplace_back(QP_TRY(stmt.column_text(column)));
          break;
        default:
          row.cells.emplace_back(Unmatched{});
          break;
      }
    }
    stored.emplace(std::move(remote_id), std::move(row));
  }
  return stored;
}

}  // namespace

std::expected<void, StoreError> prune_removed_folders(const Store& store, std::int64_t account_id,
                                                      const std::vector<std::string>& listed) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // An account whose mail is kept locally has no listing, so each of its folders would look
        // removed.
        if (quillpost_contracts::provider::behaviour_of_store_text(QP_TRY(account_kind(db, account_id)))
                .mail_kept_locally)
          return std::unexpected(StoreError::invalid("Server sync cannot prune Local Folders"));
        // A folder that queued work or a transfer created or moved may not be listed yet.
        const bool busy = QP_TRY(lookup_value<bool>(
            db,
            "SELECT EXISTS(SELECT 1 FROM jobs WHERE state NOT IN('done','cancelled') AND\n"
            "(CAST(json_extract(source_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)\n"
            "OR CAST(json_extract(target_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT)))\n"
            "OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state IN('pending','inflight'))",
            account_id));
        // Waiting is not an error: the call succeeds with nothing pruned, and a later call can do
        // the work.
        if (busy) return {};
        // Views into `listed`, which outlives the transaction callback.
        const std::unordered_set<std::string_view> kept(listed.begin(), listed.end());
        QP_CHECK(next_local_id(db, LocalIdKind::Folder, 0));
        std::vector<std::int64_t> candidates;
        {
          // The candidates are gathered first, and the block ends the statement before the deletes
          // start, so the table does not change under an open walk.
          auto stmt = QP_TRY(
              raw_sql(db).prepare("SELECT id,remote_id FROM folders WHERE account_id=?1 AND is_virtual=0"));
          QP_CHECK(stmt.bind_all(account_id));
          while (QP_TRY(stmt.step())) {
            const auto id = QP_TRY(stmt.get<std::int64_t>(0));
            const auto remote_id = QP_TRY(stmt.get<std::optional<std::string>>(1));
            // A folder without a server id is a candidate too; whether it goes is then up to the
            // conditions of the delete.
            if (!remote_id || !kept.contains(*remote_id)) candidates.push_back(id);
          }
        }
        std::vector<LocalId> removed;
        // Repeats until a pass deletes nothing, because removing a child can free its parent. For
        // a chain 1 > 2 > 3 with all three unlisted, the first pass deletes 3, the second 2, the
        // third 1, and the fourth ends the loop. An id already gone matches no row, so it is
        // recorded once.
        for (bool again = true; again;) {
          again = false;
          for (const std::int64_t id : candidates) {
            // The tests sit inside the delete itself: a folder with a child, a message or a
            // message link stays. A listed child therefore keeps its unlisted parent.
            const auto deleted =
                QP_TRY(raw_sql(db).execute("DELETE FROM folders WHERE id=?1 AND account_id=?2\n"
                                           "AND NOT EXISTS(SELECT 1 FROM folders WHERE parent_id=?1)\n"
                                           "AND NOT EXISTS(SELECT 1 FROM messages WHERE folder_id=?1)\n"
                                           "AND NOT EXISTS(SELECT 1 FROM message_folders WHERE folder_id=?1)",
                                           id, account_id));
            if (deleted == 0) continue;
            // SQLite allows row ids of zero and below, which must not become a `LocalId`.
            if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
            removed.push_back(LocalId::from_row(id));
            again = true;
          }
        }
        if (!removed.empty())
          changes.push_back(StoreChange{ChangeScope::Folders, ChangeKind::Removed,
                                        LocalId::from_row(account_id), std::nullopt, std::move(removed)});
        return {};
      });
}

std::expected<std::vector<model::Folder>, StoreError> apply_server_folders(
    const Store& store, std::int64_t account_id, const std::vector<RemoteFolder>& list,
    const std::optional<ServerIdUpgrade>& upgrade) {
  std::unordered_map<std::string_view, const RemoteFolder*> by_remote;
  // A bad list fails here, before any row is touched. The later steps rely on unique ids and on
  // parents that are all listed.
  QP_CHECK(check_server_folder_list(account_id, list, by_remote));

  // Set by the id upgrade, by a written row or by a new parent link; if it stays false, no notice
  // goes out. It and `listed` live outside the callback because they are used after the
  // transaction.
  bool changed = false;
  std::vector<std::pair<std::string_view, std::int64_t>> listed;
  QP_CHECK(
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        if (auto guard = ensure_not_local_account(db, account_id); !guard) return guard;

        // Must come before the stored rows are read. Otherwise the map would hold the old ids, and
        // a folder listed under its upgraded id would be taken for a new one.
        if (upgrade && QP_TRY(upgrade_server_ids(db, account_id, *upgrade))) changed = true;

        mail_internal::StatementCache sc(db);
        // One reading is enough: each server id occurs once in the list, so a row inserted below
        // is not looked up again.
        const auto stored = QP_TRY(stored_server_folders(db, account_id));
        std::unordered_map<std::string_view, std::int64_t> ids;
        for (const auto& entry : list) {
          const auto existing = stored.find(entry.remote.remote_id);
          std::int64_t id = 0;
          if (existing != stored.end()) {
            id = existing->second.id;
          } else {
            auto allocated = QP_TRY(next_local_row_id(db, LocalIdKind::Folder));
            id = allocated;
          }
          bool subscribed = entry.is_subscribed;
          // For a shared folder with a known owner, the user's setting may switch off a
          // subscription the server reports. It cannot switch one on, as it is read just when the
          // server says subscribed. Server true with setting false stores false; without a setting
          // the server's value stands.
          if (subscribed && entry.is_shared && entry.owner) {
            auto setting =
                QP_TRY(sc.query_optional<std::string>("SELECT value_json FROM settings WHERE key=?1",
                                                      shared_sync_setting_key(account_id, *entry.owner)));
            if (setting) {
              auto kept = quillpost_contracts::json::read_json<bool>(*setting);
              if (!kept) return std::unexpected(StoreError::json("shared folder setting is not a boolean"));
              subscribed = *kept;
            }
          }
          // Recorded before the unchanged folder is skipped, since the linking pass and the notice
          // need the ids of all listed folders.
          ids[entry.remote.remote_id] = id;
          listed.emplace_back(entry.remote.remote_id, id);
          // A folder listed as it is stored is not written: the update below would change nothing.
          if (existing != stored.end() && existing->second.cells == listed_folder_cells(entry, subscribed)) {
            // The parent is not among the compared cells; a folder that merely moved is handled by
            // the linking pass.
            continue;
          }
          // On a conflict the existing row keeps its id and parent. The condition after the update
          // makes the count 0 for an identical row, and `IS NOT` is needed there because a plain
          // `<>` against NULL would miss a role that appears or disappears.
          auto written = QP_TRY(sc.execute(
              "INSERT INTO "
              "folders(id,account_id,name,full_path,role,shared_role,owner,is_shared,can_write,can_mark_seen,"
              "can_mark_keywords,can_add_items,can_submit,can_remove_items,can_create_child,can_rename,can_"
              "delete,"
              "remote_id,remote_rev,is_subscribed,is_virtual) "
              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21) "
              "ON CONFLICT(account_id,remote_id) DO UPDATE SET "
              "name=excluded.name,full_path=excluded.full_path,"
              "role=excluded.role,shared_role=excluded.shared_role,owner=excluded.owner,is_shared=excluded."
              "is_shared,"
              "can_write=excluded.can_write,can_mark_seen=excluded.can_mark_seen,"
              "can_mark_keywords=excluded.can_mark_keywords,can_add_items=excluded.can_add_items,"
              "can_submit=excluded.can_submit,can_remove_items=excluded.can_remove_items,"
              "can_create_child=excluded.can_create_child,can_rename=excluded.can_rename,"
              "can_delete=excluded.can_delete,remote_rev=excluded.remote_rev,is_subscribed=excluded.is_"
              "subscribed,"
              "is_virtual=excluded.is_virtual "
              "WHERE name IS NOT excluded.name OR full_path IS NOT excluded.full_path OR role IS NOT "
              "excluded.role "
              "OR shared_role IS NOT excluded.shared_role OR owner IS NOT excluded.owner "
              "OR is_shared IS NOT excluded.is_shared OR can_write IS NOT excluded.can_write "
              "OR can_mark_seen IS NOT excluded.can_mark_seen OR can_mark_keywords IS NOT "
              "excluded.can_mark_keywords "
              "OR can_add_items IS NOT excluded.can_add_items OR can_submit IS NOT excluded.can_submit "
              "OR can_remove_items IS NOT excluded.can_remove_items OR can_create_child IS NOT "
              "excluded.can_create_child "
              "OR can_rename IS NOT excluded.can_rename OR can_delete IS NOT excluded.can_delete "
              "OR remote_rev IS NOT excluded.remote_rev OR is_subscribed IS NOT excluded.is_subscribed "
              "OR is_virtual IS NOT excluded.is_virtual",
              id, account_id, entry.name, entry.full_path, role_text(entry.role),
              role_text(entry.shared_role), entry.owner, entry.is_shared, entry.can_write,
              entry.can_mark_seen, entry.can_mark_keywords, entry.can_add_items, entry.can_submit,
              entry.can_remove_items, entry.can_create_child, entry.can_rename, entry.can_delete,
              entry.remote.remote_id, entry.remote.remote_rev, subscribed, entry.is_virtual));
          if (written > 0) changed = true;
        }
        // Runs after all rows exist, since a parent may come later in the list than its child. A
        // folder without a parent binds NULL and so becomes a root.
        for (const auto& entry : list) {
          std::optional<std::int64_t> parent;
          // `at` cannot miss: the check proved each parent listed, and the loop above gave each
          // listed folder an id.
          if (entry.parent) parent = ids.at(entry.parent->remote_id);
          auto linked =
              QP_TRY(sc.execute("UPDATE folders SET parent_id=?2 WHERE id=?1 AND parent_id IS NOT ?2",
                                ids.at(entry.remote.remote_id), parent));
          if (linked > 0) changed = true;
        }
        // A stored folder the list leaves out keeps its row and its mail: the sync pass settles its
        // messages as removals first, and only an emptied folder is pruned after that.
        return {};
      }));

  const LocalId account = LocalId::from_row(account_id);
  if (changed) {
    // Sorted by server id, so the order of ids in the notice does not depend on the order of the
    // listing. The notice names all listed folders, not just the changed ones.
    std::sort(listed.begin(), listed.end());
    StoreChange change{ChangeScope::Folders, ChangeKind::Changed, account, std::nullopt, {}};
    for (const auto& [remote_id, id] : listed) change.ids.push_back(LocalId::from_row(id));
    broadcast_change(store, std::move(change));
  }

  // Read back from the store, so the result also holds stored folders the listing left out. An
  // error here comes after the listing has been applied.
  auto folders = list_folders(store, LocalId::from_row(account_id));
  if (!folders) return folders;
  std::erase_if(*folders, [](const model::Folder& f) { return f.is_virtual; });
  return folders;
}

}  // namespace quillpost_store::remote
