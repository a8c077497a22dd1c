/*
 * Queues, replays and settles three kinds of folder change in the local store: deleting a folder
 * tree, emptying the trash and renaming a folder. Queueing inserts a local operation and writes
 * its id into pending_purge on the folders and messages concerned, so later steps find their rows
 * by that mark. A replay lists the marked rows, and its completion then purges them, relocates
 * them or only clears the marks. Accounts that keep mail locally skip the replay and purge inside
 * the queueing transaction. Folder totals are tracked around each change, begun before the rows
 * change and settled after, within the same transaction.
 */
#include "quillpost_store/parts/trash_operations.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "folder_totals_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/folder_operations.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "replay_attempt_internal.hpp"
#include "row_lookups_internal.hpp"
#include "thread_rows_internal.hpp"

namespace quillpost_store::trash {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::LocalOpKind;

// An unset role means an ordinary folder. remote_id stays optional so that a folder without a
// server identity can be told apart from one whose identity is an empty string.
struct FolderFacts {
  std::int64_t account_id = 0;
  std::optional<std::string> role;
  bool is_virtual = false;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_rev;
};

std::expected<FolderFacts, StoreError> load_folder_facts(Database& db, std::int64_t folder_id) {
  auto row = QP_TRY(lookup_row<std::int64_t, std::optional<std::string>, bool, std::optional<std::string>,
                               std::optional<std::string>>(
      db, "SELECT account_id,role,is_virtual,remote_id,remote_rev FROM folders WHERE id=?1", folder_id));
  auto& [account, role, is_virtual, remote_id, remote_rev] = row;
  return FolderFacts{account, std::move(role), is_virtual, std::move(remote_id), std::move(remote_rev)};
}

/// A virtual folder is never touched; a deletion needs a folder without a role, an emptying the
/// Trash itself.
bool folder_fits(const FolderFacts& folder, bool delete_root) {
  if (folder.is_virtual) return false;
  if (delete_root) return !folder.role.has_value();
  return folder.role == std::optional<std::string>("trash");
}

// The rename test comes first because a rename also arrives with delete_root set; tested the other
// way round it would be queued as a deletion.
LocalOpKind operation_kind(bool delete_root, bool renames) {
  if (renames) return LocalOpKind::RenameFolder;
  return delete_root ? LocalOpKind::DeleteFolder : LocalOpKind::EmptyTrash;
}

/// The ids of the account's messages marked with `mark`.
std::expected<std::set<std::int64_t>, StoreError> marked_messages(Database& db, std::int64_t account,
                                                                  std::int64_t mark) {
  auto ids = QP_TRY(raw_sql(db).query_column<std::int64_t>(
      "SELECT id FROM messages WHERE account_id=?1 AND pending_purge=?2", account, mark));
  return std::set<std::int64_t>(ids.begin(), ids.end());
}

// Both scopes are reported because marking, purging or moving a subtree changes the folders and
// their messages together.
void announce_account(PendingChanges& changes, std::int64_t account) {
  changes.push_back(
      {ChangeScope::Folders, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
  changes.push_back(
      {ChangeScope::Messages, ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
}

// hidden is 64 bits wide here and is narrowed only by the public function, after the commit. It is
// 0 when the request repeated an operation that was already active.
struct Queued {
  std::int64_t account = 0;
  std::uint64_t hidden = 0;
};

// Checks the request, collects the subtree into temporary tables, then inserts the operation and
// marks the collected rows with its id. The checks written out here come before that insert, so a
// request they refuse leaves no operation and no marks.
std::expected<Queued, StoreError> queue_in_transaction(Database& db, PendingChanges& changes,
                                                       std::int64_t folder_id, bool delete_root,
                                                       bool move_to_trash,
                                                       const std::optional<RemoteRef>& prepared,
                                                       const std::optional<std::string>& new_name) {
  auto folder = QP_TRY(load_folder_facts(db, folder_id));
  if (!folder_fits(folder, delete_root)) return std::unexpected(StoreError::forbidden());
  const std::int64_t account = folder.account_id;

  const auto kind = QP_TRY(account_kind(db, account));
  const auto& behaviour = quillpost_contracts::provider::behaviour_of_store_text(kind);
  const bool renames = new_name.has_value();
  // Mail kept on this device may have a folder tree deleted outright; a server of labels only empties the
  // trash's subfolders.
  const bool allowed = behaviour.queues_folder_tree_changes ||
                       (behaviour.mail_kept_locally && delete_root && !move_to_trash) ||
                       (behaviour.labels_as_folders && !delete_root && !move_to_trash && !renames);
  if (!allowed) return std::unexpected(StoreError::unsupported("Recursive trash deletion"));

  RemoteRef reference;
  if (prepared) {
    reference = *prepared;
  } else {
    // Without a prepared reference one is built from the folder row itself. A NULL remote_id
    // becomes an empty string here, which the comparison below treats as different from NULL, so
    // such a folder is refused.
    reference =
        RemoteRef{LocalId::from_row(account), folder.remote_id.value_or(std::string()), folder.remote_rev};
  }
  bool prepared_ok = reference.account_id.value() == account && folder.remote_id == reference.remote_id;
  if (renames && !behaviour.replays_folder_changes) prepared_ok = false;
  // A rename or a move that will be replayed on the server needs the folder's revision as well as
  // its id; a plain deletion or an emptying does without it.
  if (behaviour.replays_folder_changes && (renames || move_to_trash) && !reference.remote_rev)
    prepared_ok = false;
  if (!prepared_ok)
    return std::unexpected(StoreError::invalid("Prepare the IMAP folder move before queueing"));

  // The folder is read again inside the transaction: it must still be the one checked above.
  auto current = QP_TRY(is_folder_of_kind(db, folder_id, account, delete_root));
  if (!current) return std::unexpected(StoreError::forbidden());

  // Moving to the trash needs a folder outside it, and deleting for good needs one already inside.
  // Equal flags are therefore the refused cases: inside and to be moved, or outside and to be
  // deleted outright. A rename is permitted in either place.
  if (delete_root && !renames) {
    auto inside = QP_TRY(is_inside_trash(db, folder_id, account));
    if (inside == move_to_trash) return std::unexpected(StoreError::forbidden());
  }
  // Completion hangs the folder below the account's trash folder, so a move without one could be
  // queued but never finished.
  if (move_to_trash) {
    auto trash = QP_TRY(has_usable_trash_folder(db, account));
    if (!trash)
      return std::unexpected(StoreError::conflict("Synchronize Deleted Items before deleting a folder"));
  }
  auto jobs = QP_TRY(has_unfinished_jobs_for_account(db, account));
  if (jobs) {
    return std::unexpected(StoreError::conflict(
        "Wait for this account's transfer jobs before deleting folders or emptying Deleted Items"));
  }

  const LocalOpKind op_kind = operation_kind(delete_root, renames);
  // A second request for the same folder and kind succeeds with a count of 0 instead of failing,
  // and returns before the temporary tables are touched.
  auto repeated = QP_TRY(has_active_folder_op(db, account, op_kind, folder_id));
  if (repeated) return Queued{account, 0};

  // Temporary tables belong to the connection and can outlast one call, so a leftover of the same
  // name would make the CREATE fail.
  QP_CHECK(raw_sql(db).execute_batch("DROP TABLE IF EXISTS temp.purge_tree"));
  QP_CHECK(raw_sql(db).execute_batch("CREATE TEMP TABLE purge_tree(id INTEGER PRIMARY KEY)"));
  // The tree starts with the folder itself and follows parent_id downwards within the account.
  // UNION drops ids already found, so the recursion ends even if parent links form a loop.
  QP_CHECK(raw_sql(db).execute(
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN tree t ON "
      "f.parent_id=t.id "
      "WHERE f.account_id=?2) INSERT INTO purge_tree(id) SELECT id FROM tree",
      folder_id, account));
  auto blocked = QP_TRY(purge_tree_has_blocked_folder(db, folder_id));
  if (blocked)
    return std::unexpected(StoreError::conflict("A folder is protected or already waiting for deletion"));

  // The messages of the subtree, found through the folder indexes rather than by reading every
  // message of the account.
  QP_CHECK(raw_sql(db).execute_batch("DROP TABLE IF EXISTS temp.purge_messages"));
  QP_CHECK(raw_sql(db).execute_batch("CREATE TEMP TABLE purge_messages(id INTEGER PRIMARY KEY)"));
  QP_CHECK(raw_sql(db).execute(
      "INSERT OR IGNORE INTO purge_messages(id) SELECT m.id FROM purge_tree t JOIN messages m ON "
      "m.folder_id=t.id "
      "WHERE m.account_id=?1",
      account));
  // A message can also belong to a folder through message_folders. OR IGNORE keeps it single:
  // message 7 with folder_id 3 and a message_folders row for folder 4, both in the tree, is
  // collected once and counted once.
  QP_CHECK(raw_sql(db).execute(
      "INSERT OR IGNORE INTO purge_messages(id) SELECT m.id FROM purge_tree t JOIN message_folders mf ON "
      "mf.folder_id=t.id JOIN messages m ON m.id=mf.message_id WHERE m.account_id=?1",
      account));
  static constexpr char kInTree[] = "m.id IN (SELECT id FROM purge_messages)";
  // The first message (in id order) that may not go, with the first rule it breaks.
  auto refused = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      std::string(
          "SELECT CASE WHEN json_extract(m.sidecar_json,'$.submission') IS NOT NULL OR "
          "coalesce(json_extract(m.sidecar_json,'$.discarded'),0)=1 OR m.pending_purge IS NOT NULL THEN 1 "
          "WHEN m.in_flight_job_id IS NOT NULL THEN 2 ELSE 3 END FROM messages m WHERE ") +
      kInTree +
      " AND (json_extract(m.sidecar_json,'$.submission') IS NOT NULL OR "
      "coalesce(json_extract(m.sidecar_json,'$.discarded'),0)=1 OR m.pending_purge IS NOT NULL OR "
      "m.in_flight_job_id IS NOT NULL OR json_type(m.sidecar_json,'$.draft') IN ('object','array')) "
      "ORDER BY m.id LIMIT 1"));
  // The number is the first matching rule: 1 for a submission, a discard or an existing mark, 2
  // for a running transfer, 3 for an open draft. A message that has both a submission and a
  // transfer job thus reports 1. One such message refuses the whole request.
  if (refused) {
    switch (*refused) {
      case 1:
        return std::unexpected(
            StoreError::conflict("Draft is queued for sending or discard and cannot be edited"));
      case 2:
        return std::unexpected(
            StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
      default:
        return std::unexpected(StoreError::conflict("Discard an open draft before emptying Deleted Items"));
    }
  }
  auto collected =
      QP_TRY(raw_sql(db).query_column<std::int64_t>("SELECT id FROM purge_messages ORDER BY id"));

  // Stricter than the duplicate test above, which looks for the same kind of operation on the same
  // folder: for these accounts, active operations of the account in general stand in the way.
  if (behaviour.pending_actions_block_folder_changes) {
    auto busy = QP_TRY(has_active_local_ops(db, account));
    if (busy) {
      return std::unexpected(StoreError::conflict(
          "Wait for this account's pending actions before changing folders or emptying Deleted Items"));
    }
  }

  // begin runs before the marks are written and settle after the last write, including a local
  // purge, so the totals take in everything this transaction does to the collected messages.
  FolderTotalsTracker totals;
  QP_CHECK(totals.begin(db, account, std::set<std::int64_t>(collected.begin(), collected.end())));
  // The payload carries what completion needs later: the root folder, whether to move or purge,
  // and the new name. The rows themselves are not listed in it; they are found by the mark.
  TrashOperation payload{LocalId::from_row(folder_id), reference, delete_root, move_to_trash, new_name};
  auto op = QP_TRY(insert_local_op_json(db, account, op_kind, write_trash_operation(payload)));
  QP_CHECK(raw_sql(db).execute(
      "UPDATE messages SET pending_purge=?1 WHERE id IN (SELECT id FROM purge_messages)", op));
  // When the trash is emptied its own row stays unmarked and so survives. With trash folder 5 and
  // subfolders 8 and 9, delete_root=false marks 8 and 9 only, while true would mark all three.
  // Messages lying directly in folder 5 were marked above either way.
  QP_CHECK(raw_sql(db).execute(
      "UPDATE folders SET pending_purge=?1 WHERE id IN (SELECT id FROM purge_tree) AND (?2 OR id<>?3)", op,
      delete_root, folder_id));
  QP_CHECK(raw_sql(db).execute_batch("DROP TABLE temp.purge_tree; DROP TABLE temp.purge_messages"));

  // These accounts wait for no server answer, so the purge happens at once and the operation is
  // closed in the same transaction.
  if (behaviour.mail_kept_locally) {
    QP_CHECK(finish_purge(db, op));
    QP_CHECK(raw_sql(db).execute("UPDATE local_ops SET state='done' WHERE id=?1", op));
  }
  QP_CHECK(totals.settle(db));
  announce_account(changes, account);
  return Queued{account, collected.size()};
}

}  // namespace

// Runs the checks and the writes as one write transaction, so the folder cannot change between
// being checked and being marked.
std::expected<QueuedFolderOperation, StoreError> queue_recursive_folder_deletion(
    const Store& store, std::int64_t folder_id, bool delete_root, bool move_to_trash,
    const std::optional<RemoteRef>& prepared, const std::optional<std::string>& new_name) {
  auto queued = QP_TRY(run_write_transaction(store, [&](Database& db, PendingChanges& changes) {
    return queue_in_transaction(db, changes, folder_id, delete_root, move_to_trash, prepared, new_name);
  }));
  // Checked after the commit on purpose: the operation stays queued either way.
  if (queued.hidden > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError::invalid("Message count overflow"));
  }
  // The cast loses nothing, because counts above 4294967295 have already returned; 4294967296
  // would otherwise have turned into 0.
  return QueuedFolderOperation{queued.account, static_cast<std::uint32_t>(queued.hidden)};
}

// A rename takes the deletion path with delete_root set and move_to_trash clear. That limits it to
// folders without a role and marks the whole subtree, whose paths must be rebuilt once the server
// has answered. The count of marked messages is not passed on.
std::expected<std::int64_t, StoreError> queue_folder_rename(const Store& store, std::int64_t folder_id,
                                                            std::string_view new_name,
                                                            const RemoteRef& prepared) {
  QP_CHECK(validate_folder_name_for_operation(new_name));
  auto queued =
      QP_TRY(queue_recursive_folder_deletion(store, folder_id, true, false, prepared, std::string(new_name)));
  return queued.account_id;
}

// Removes for good whatever carries the operation's mark. The caller supplies the transaction and
// the totals tracking; it runs both straight from queueing and when a replay completes.
std::expected<void, StoreError> finish_purge(Database& db, std::int64_t operation_id) {
  // No id of a folder or message deleted here may ever be handed out again.
  QP_CHECK(next_local_id(db, LocalIdKind::Folder, 0));
  QP_CHECK(next_local_id(db, LocalIdKind::Message, 0));
  // A message that reached a doomed folder after the marks were set would otherwise go through
  // the folder's cascade without leaving the search index or giving back its content.
  QP_CHECK(raw_sql(db).execute(
      "WITH RECURSIVE gone(id) AS (SELECT id FROM folders WHERE pending_purge=?1 UNION SELECT f.id FROM "
      "folders f "
      "JOIN gone g ON f.parent_id=g.id) UPDATE messages SET pending_purge=?1 WHERE folder_id IN (SELECT id "
      "FROM gone) "
      "AND pending_purge IS NOT ?1",
      operation_id));

  // The rows are read out completely, and the statement closed by the inner block, before the
  // first DELETE, because the loop below removes rows from the table the statement reads.
  std::vector<std::tuple<std::int64_t, std::optional<Bytes>, std::int64_t>> rows;
  {
    auto stmt =
        QP_TRY(raw_sql(db).prepare("SELECT id,blob_hash,thread_id FROM messages WHERE pending_purge=?1"));
    QP_CHECK(stmt.bind_all(operation_id));
    for (;;) {
      auto next = QP_TRY(stmt.step());
      if (!next) break;
      auto id = QP_TRY(stmt.get<std::int64_t>(0));
      auto hash = QP_TRY(stmt.get<std::optional<Bytes>>(1));
      auto thread = QP_TRY(stmt.get<std::int64_t>(2));
      // Local ids are positive. A zero or negative one is reported as a conversion error and ends
      // the purge before any message is deleted.
      if (id <= 0) {
        return std::unexpected(StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0, std::nullopt}));
      }
      rows.emplace_back(id, std::move(hash), thread);
    }
  }
  for (const auto& [id, hash, thread] : rows) {
    // A message that never reached the search index has nothing to remove there; only an
    // indexed one needs the terms it was indexed with.
    auto indexed = QP_TRY(raw_sql(db).query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)", id));
    if (indexed) {
      // The terms have to be loaded while the message row still exists, since its sidecar is
      // stored there. An indexed message without terms stops the whole purge, as its index entries
      // could not be taken out.
      auto sidecar = QP_TRY(load_message_sidecar(db, id));
      if (!sidecar.index)
        return std::unexpected(StoreError::conflict("Search terms missing during trash emptying"));
      QP_CHECK(remove_from_search_index(db, id, *sidecar.index));
    }
    // The message row goes first, so its thread is tested for use only once this message no longer
    // belongs to it.
    QP_CHECK(raw_sql(db).execute("DELETE FROM messages WHERE id=?1", id));
    if (hash) {
      QP_CHECK(blobs::release_blob_reference(db, *hash));
    }
    QP_CHECK(delete_thread_if_unused(db, thread));
  }
  // Folders go last: deleting them earlier would take their messages along by cascade, past the
  // index and blob handling in the loop.
  QP_CHECK(raw_sql(db).execute("DELETE FROM folders WHERE pending_purge=?1", operation_id));
  return {};
}

// Looks up the server references of the rows marked by the active operation. A relocation receipt
// must later hold one pair for each marked row, so these lists fix what it has to cover.
std::expected<FolderActionTargets, StoreError> list_folder_operation_targets(
    const send_replay::ReplayContext& context) {
  if (!context.active || !context.active->folder_action) {
    return std::unexpected(StoreError::conflict("No folder action active"));
  }
  auto reader = QP_TRY(reader_connection(context.store));
  Database& db = reader.db();
  FolderActionTargets targets;
  auto folders =
      QP_TRY(list_folder_remote_refs(db, PurgeTable::Folders, context.account_id, context.active->id));
  auto messages =
      QP_TRY(list_folder_remote_refs(db, PurgeTable::Messages, context.account_id, context.active->id));
  targets.folders = std::move(folders);
  targets.messages = std::move(messages);
  return targets;
}

namespace {

bool is_relocation_ref(const RemoteRef& ref, std::int64_t account) {
  return ref.account_id.value() == account;
}

/// Gives every marked row of one table its new server identity.
template <std::size_t N>
std::expected<void, StoreError> apply_relocations(Database& db, std::int64_t account, std::int64_t mark,
                                                  const char (&table)[N],
                                                  const std::vector<RelocatedRef>& pairs) {
  // A table name cannot be bound as a parameter, so it is joined into the SQL text; the callers
  // pass the literals "folders" and "messages".
  const std::string table_name(table);
  // The receipt must cover the whole mark: three marked rows with two pairs are refused before any
  // row changes.
  auto count = QP_TRY(raw_sql(db).query_value<std::int64_t>(
      "SELECT count(*) FROM " + table_name + " WHERE account_id=?1 AND pending_purge=?2", account, mark));
  if (count != static_cast<std::int64_t>(pairs.size())) {
    return std::unexpected(StoreError::conflict("Incomplete folder relocation receipt"));
  }
  // All pairs are checked before the first is applied. No old id may appear twice, which together
  // with the count above and the one-row rule below gives each marked row exactly one new
  // identity.
  std::set<std::string> seen;
  for (const auto& pair : pairs) {
    if (!is_relocation_ref(pair.before, account) || !is_relocation_ref(pair.after, account) ||
        pair.after.remote_id.empty() || !seen.insert(pair.before.remote_id).second) {
      return std::unexpected(StoreError::invalid("Invalid folder relocation reference"));
    }
  }
  for (const auto& pair : pairs) {
    auto changed = QP_TRY(raw_sql(db).execute(
        "UPDATE " + table_name +
            " SET remote_id=?1,remote_rev=?2 WHERE account_id=?3 AND pending_purge=?4 AND "
            "remote_id=?5",
        pair.after.remote_id, pair.after.remote_rev, account, mark, pair.before.remote_id));
    // Zero rows means that no marked row carries the old id any more, and several mean that marked
    // rows share it; neither can be matched to the pair.
    if (changed != 1) return std::unexpected(StoreError::conflict("Folder relocation identity changed"));
  }
  return {};
}

/// The root's new path and, below it, every marked folder's path rebuilt from its parent's;
/// all of them synchronise from scratch afterwards.
std::expected<void, StoreError> rebuild_paths(Database& db, std::int64_t account, std::int64_t mark,
                                              std::int64_t root, const std::string& root_path) {
  // Marked folders are grouped by parent in one query, so the walk below needs no further lookups.
  // The root is left out because its path is handed in.
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> children;
  {
    auto stmt = QP_TRY(raw_sql(db).prepare(
        "SELECT id,parent_id,name FROM folders WHERE account_id=?1 AND pending_purge=?2 AND id<>?3"));
    QP_CHECK(stmt.bind_all(account, mark, root));
    for (;;) {
      auto next = QP_TRY(stmt.step());
      if (!next) break;
      auto id = QP_TRY(stmt.get<std::int64_t>(0));
      auto parent = QP_TRY(stmt.get<std::optional<std::int64_t>>(1));
      auto name = QP_TRY(stmt.get<std::string>(2));
      if (parent) children[*parent].emplace_back(id, std::move(name));
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> pending{{root, root_path}};
  while (!pending.empty()) {
    // The entry is moved out before the pop, so path stays valid while the loop below adds
    // children to the same vector and may reallocate it.
    auto [id, path] = std::move(pending.back());
    pending.pop_back();
    QP_CHECK(raw_sql(db).execute("UPDATE folders SET full_path=?1,sync_token=NULL WHERE id=?2", path, id));
    if (auto found = children.find(id); found != children.end()) {
      // With root path "Trash/Work", a child named "Old" gets "Trash/Work/Old", and its own
      // children build on that. Erasing the list once it is used means each parent is expanded a
      // single time, so the walk ends.
      for (auto& [child, name] : found->second) pending.emplace_back(child, path + "/" + name);
      children.erase(found);
    }
  }
  return {};
}

// Applies a rename or a move to the trash that was not rejected. It must run while the marks are
// still set, because the receipt and the path rebuild both select rows by them.
std::expected<void, StoreError> relocate(Database& db, std::int64_t account, std::int64_t mark,
                                         const TrashOperation& action,
                                         const std::optional<FolderRelocationReceipt>& receipt) {
  const auto kind = QP_TRY(account_kind(db, account));
  if (quillpost_contracts::provider::behaviour_of_store_text(kind).replays_folder_changes && !receipt) {
    return std::unexpected(StoreError::conflict("Missing IMAP folder relocation receipt"));
  }
  if (receipt) {
    if (auto done = apply_relocations(db, account, mark, "folders", receipt->folders); !done) return done;
    if (auto done = apply_relocations(db, account, mark, "messages", receipt->messages); !done) return done;
  }
  const std::int64_t root = action.root.value();
  std::string root_path;
  if (action.rename_to) {
    auto path = QP_TRY(folder_path_for_name(db, root, *action.rename_to));
    root_path = std::move(path);
    QP_CHECK(raw_sql(db).execute("UPDATE folders SET name=?1 WHERE id=?2 AND account_id=?3",
                                 *action.rename_to, root, account));
  } else {
    // Looked up afresh, since the trash folder may have changed between queueing and completion.
    // One that is itself marked is passed over, and the lowest id wins if several remain.
    auto trash =
        lookup_row<std::int64_t, std::string>(db,
                                              "SELECT id,full_path FROM folders WHERE account_id=?1 AND "
                                              "role='trash' AND is_virtual=0 AND pending_purge IS "
                                              "NULL ORDER BY id LIMIT 1",
                                              account);
    if (!trash) {
      if (is_no_rows(trash.error())) {
        return std::unexpected(StoreError::conflict("Synchronize Deleted Items before deleting a folder"));
      }
      return std::unexpected(trash.error());
    }
    auto name = QP_TRY(lookup_value<std::string>(db, "SELECT name FROM folders WHERE id=?1 AND account_id=?2",
                                                 root, account));
    root_path = std::get<1>(*trash) + "/" + name;
    // Only the root gets a new parent. Folders below keep theirs and move along with it, needing
    // just the new paths.
    QP_CHECK(raw_sql(db).execute(
        "UPDATE folders SET parent_id=?1 WHERE id=?2 AND account_id=?3 AND pending_purge=?4",
        std::get<0>(*trash), root, account, mark));
  }
  return rebuild_paths(db, account, mark, root, root_path);
}

}  // namespace

// Ends the active operation in one of three ways: a rejection only clears the marks, so the rows
// reappear where they were; a deletion or emptying purges them; a rename or move relocates them
// and then clears the marks.
std::expected<void, StoreError> complete_folder_operation(
    send_replay::ReplayContext& context, bool rejected,
    const std::optional<FolderRelocationReceipt>& receipt) {
  if (!context.active || !context.active->folder_action) {
    return std::unexpected(StoreError::conflict("No trash emptying active"));
  }
  const send_replay::ActiveReplayOperation& active = *context.active;
  const TrashOperation& action = *active.folder_action;
  const std::int64_t account = context.account_id;
  const std::int64_t mark = active.id;
  auto done = run_write_transaction(
      context.store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        std::optional<std::string_view> text;
        if (rejected) text = std::string_view(kFolderActionRejectedText);
        QP_CHECK(send_replay::settle_attempt(db, account, active, rejected, text,
                                             StoreError::conflict("Trash attempt changed")));

        // Must be read before the branches below, which delete the marked messages or clear the
        // mark they are found by.
        auto marked = QP_TRY(marked_messages(db, account, mark));
        FolderTotalsTracker totals;
        QP_CHECK(totals.begin(db, account, std::move(marked)));
        const bool purges = !action.rename_to && !action.move_to_trash;
        if (!rejected && purges) {
          QP_CHECK(finish_purge(db, mark));
        } else {
          if (!rejected) {
            if (auto moved = relocate(db, account, mark, action, receipt); !moved) return moved;
          }
          QP_CHECK(
              raw_sql(db).execute("UPDATE messages SET pending_purge=NULL WHERE pending_purge=?1", mark));
          QP_CHECK(raw_sql(db).execute("UPDATE folders SET pending_purge=NULL WHERE pending_purge=?1", mark));
        }
        // Covers the root that carries no mark, as when the trash was emptied, and the rejected
        // case, where no paths were rebuilt. After a purge that included the root it matches no
        // row.
        QP_CHECK(raw_sql(db).execute("UPDATE folders SET sync_token=NULL WHERE id=?1 AND account_id=?2",
                                     action.root.value(), account));
        QP_CHECK(totals.settle(db));
        announce_account(changes, account);
        return {};
      });
  // Reset only after success, so a failed completion keeps its active operation. It also has to
  // come after the transaction, because active and action refer into the object it destroys.
  if (done) context.active.reset();
  return done;
}

}  // namespace quillpost_store::trash
