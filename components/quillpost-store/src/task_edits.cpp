/*
 * Reads, saves and deletes tasks in the local tables and, for accounts that sync with a server,
 * queues an operation for each change. Tasks are loaded with a shared column list that also works
 * out from local_ops whether a change is queued or still waiting to be sent. Saving and deleting
 * each run in one write transaction: check access and the expected revision, change the row or
 * queue the operation, then record a change notice. The hash of a task's text blob doubles as its
 * revision. A server task that is deleted keeps its row here and is merely hidden from the lists
 * while the deletion is open.
 */
#include "quillpost_store/parts/task_edits.hpp"

#include <algorithm>
#include <span>

#include "collaboration_rows_internal.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/server_snapshots.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "refused_changes_internal.hpp"

namespace quillpost_store::task_rows {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

using collaboration_rows::kNotRemoved;

// Counts each state but 'done', so a failed change still shows as queued, unlike in
// kChangeWaiting. These fragments refer to accounts and tasks by name, so they work only inside a
// query that joins both.
constexpr std::string_view kChangeQueued =
    "EXISTS(SELECT 1 FROM local_ops o WHERE o.account_id=accounts.id AND o.kind IN "
    "('\"UpsertTask\"','\"DeleteTask\"') AND o.state<>'done' "
    "AND CAST(json_extract(o.payload_json,'$.item') AS INTEGER)=tasks.id)";

// A change still to be sent holds the next one back; one the server refused as a conflict does not: its
// content stays on the task (shown as pending), which the next change carries on (see
// refused_changes_internal.hpp).
constexpr std::string_view kChangeWaiting =
    "EXISTS(SELECT 1 FROM local_ops o WHERE o.account_id=accounts.id AND o.kind IN "
    "('\"UpsertTask\"','\"DeleteTask\"') AND o.state IN ('pending','inflight') "
    "AND CAST(json_extract(o.payload_json,'$.item') AS INTEGER)=tasks.id)";

// A deletion that failed hides the task too, because only 'done' ends the condition.
constexpr std::string_view kNotBeingDeleted =
    "NOT EXISTS(SELECT 1 FROM local_ops o WHERE o.account_id=accounts.id AND o.kind='\"DeleteTask\"' "
    "AND o.state<>'done' AND CAST(json_extract(o.payload_json,'$.item') AS INTEGER)=tasks.id)";

// task_from_row reads these columns by name, so the aliases have to match it. The text ends in a
// space so that callers can append their WHERE clause.
std::string task_columns() {
  return "SELECT tasks.id,tasks.list_id,tasks.uid,tasks.remote_id,tasks.remote_rev,tasks.vtodo_blob_hash,"
         "tasks.data_json,task_lists.account_id,accounts.kind AS account_kind," +
         std::string(kChangeQueued) + " AS change_queued," + std::string(kChangeWaiting) +
         " AS change_waiting FROM tasks JOIN task_lists ON task_lists.id=tasks.list_id "
         "JOIN accounts ON accounts.id=task_lists.account_id ";
}

std::expected<TaskData, StoreError> task_from_row(const Statement& row) {
  TaskData out;
  out.task = QP_TRY(read_stored_json<model::Task>(QP_TRY(row.get<std::string>("data_json"))));
  // The row's columns are authoritative over the copy kept in the decoded form.
  model::Task& t = out.task;
  t.id = QP_TRY(read_id_column(row, "id"));
  t.list_id = QP_TRY(read_id_column(row, "list_id"));
  t.uid = QP_TRY(row.get<std::string>("uid"));
  t.remote.account_id = QP_TRY(read_id_column(row, "account_id"));
  // A task the server has not named yet has NULL here. The empty string it becomes is what
  // queue_task_operation and delete_task test for.
  t.remote.remote_id = QP_TRY(row.get<std::optional<std::string>>("remote_id")).value_or("");
  t.remote.remote_rev = QP_TRY(row.get<std::optional<std::string>>("remote_rev"));
  auto hash = QP_TRY(row.get<std::vector<std::uint8_t>>("vtodo_blob_hash"));
  t.vtodo_blob_ref = QP_TRY(hash_from_column_bytes(std::move(hash)));
  out.account_kind = QP_TRY(row.get<std::string>("account_kind"));
  out.change_queued = QP_TRY(row.get<bool>("change_queued"));
  out.change_waiting = QP_TRY(row.get<bool>("change_waiting"));
  return out;
}

std::expected<TaskData, StoreError> task_in(Database& db, std::int64_t id) {
  auto stmt = QP_TRY(raw_sql(db).prepare(task_columns() + "WHERE tasks.id=?1"));
  QP_CHECK(stmt.bind_all(id));
  if (!QP_TRY(stmt.step())) return std::unexpected(StoreError::not_found());
  return task_from_row(stmt);
}

// What a save or deletion needs to know about the list: whether it may be written, and how the
// server addresses it.
struct ListAccess {
  std::int64_t account_id = 0;
  std::string kind;
  bool can_write = false;
  std::string remote_id;
  std::optional<std::string> remote_rev;
};

// A missing list gives the no-rows error, not the not-found error that task_in gives for a missing
// task.
std::expected<ListAccess, StoreError> list_access(Database& db, std::int64_t list_id) {
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT task_lists.account_id,accounts.kind,task_lists.can_write,task_lists.remote_id,"
      "task_lists.remote_rev FROM task_lists JOIN accounts ON accounts.id=task_lists.account_id "
      "WHERE task_lists.id=?1"));
  QP_CHECK(stmt.bind_all(list_id));
  if (!QP_TRY(stmt.step())) return std::unexpected(Database::no_rows_error());
  ListAccess access;
  access.account_id = QP_TRY(stmt.get<std::int64_t>(0));
  access.kind = QP_TRY(stmt.get<std::string>(1));
  access.can_write = QP_TRY(stmt.get<bool>(2));
  access.remote_id = QP_TRY(stmt.get<std::string>(3));
  access.remote_rev = QP_TRY(stmt.get<std::optional<std::string>>(4));
  return access;
}

// Call it inside the write transaction that changes the task, with the task already carrying its
// final id, remote data and blob, since all three are copied into the operation.
std::expected<void, StoreError> queue_task_operation(Database& db, const ListAccess& access,
                                                     const model::Task& task, bool delete_item) {
  CollaborationOperation operation;
  operation.item = task.id;
  operation.tasks = true;
  operation.delete_item = delete_item;
  operation.collection.account_id = LocalId::from_row(access.account_id);
  operation.collection.remote_id = access.remote_id;
  operation.collection.remote_rev = access.remote_rev;
  // Set only when both the server's id and its revision are known. A task that has never reached
  // the server leaves it empty.
  if (!task.remote.remote_id.empty() && task.remote.remote_rev) operation.existing = task.remote;
  operation.blob = task.vtodo_blob_ref;
  // Refused changes of this task are closed before the new operation goes in: the task still holds
  // their content, so the new operation carries it on.
  QP_CHECK(refused_changes::close(db, refused_changes::kTasks, access.account_id, task.id.value()));
  QP_CHECK(insert_collaboration_op(db, access.account_id, operation));
  return {};
}

// Compares the content a user can edit. UID, remote data and blob are left out, so a repeated
// creation is recognised even if its text blob differs.
bool same_fields(const model::Task& a, const model::Task& b) {
  return a.title == b.title && a.description == b.description && a.start == b.start && a.due == b.due &&
         a.tz == b.tz && a.status == b.status && a.percent_complete == b.percent_complete &&
         a.priority == b.priority;
}

// List 7 and UID "abc" give "internal.task_creation.7:abc". The list id is all digits, so the
// first colon ends it and a UID that contains colons can't collide with another list's key.
std::string creation_key(std::int64_t list_id, std::string_view uid) {
  return "internal.task_creation." + std::to_string(list_id) + ":" + std::string(uid);
}

}  // namespace

// The sync state is worked out on each call from the account kind, the task and change_queued, so
// it is only as fresh as the row this object was read from.
model::TaskDetail TaskData::detail() const {
  model::TaskSyncFacts facts;
  facts.local_account =
      !quillpost_contracts::provider::behaviour_of_store_text(account_kind).syncs_with_server;
  facts.gmail_account =
      quillpost_contracts::provider::behaviour_of_store_text(account_kind).tasks_in_simple_form;
  facts.change_queued = change_queued;
  return model::TaskDetail::of(task, model::task_sync_state(task, facts));
}

// Applies neither of the filters the lists use, so a task whose deletion is still open can be
// loaded here.
std::expected<TaskData, StoreError> load_task_data(const Store& store, std::int64_t task_id) {
  auto reader = QP_TRY(reader_connection(store));
  return task_in(reader.db(), task_id);
}

std::expected<std::vector<model::TaskDetail>, StoreError> list_tasks(const Store& store,
                                                                     const TaskQuery& query) {
  std::vector<model::TaskDetail> tasks;
  // An absent list filter means every list, while an empty one means none, which needs no query.
  if (query.lists && query.lists->empty()) return tasks;
  std::optional<std::string> lists;
  if (query.lists) {
    // Builds a JSON array so that one bound parameter can carry any number of ids: 3 and 8 become
    // "[3,8]", which json_each expands in the query. Left unset, it binds as NULL and switches the
    // filter off.
    std::string ids = "[";
    for (std::size_t i = 0; i < query.lists->size(); ++i) {
      if (i) ids += ",";
      ids += std::to_string((*query.lists)[i]);
    }
    lists = ids + "]";
  }
  std::optional<std::string> status;
  // The status column holds the stored JSON form that save_task writes, so the filter value has to
  // be encoded the same way to match.
  if (query.status) status = write_stored_json(*query.status);
  auto reader = QP_TRY(reader_connection(store));
  // "due_sort IS NULL" is 0 for dated tasks and 1 for the others, which puts undated tasks last.
  // The id settles ties, so that successive pages keep one order. Using instr instead of LIKE
  // means that '%' and '_' in the search text stand for themselves.
  auto stmt =
      QP_TRY(raw_sql(reader.db())
                 .prepare(task_columns() + "WHERE " + std::string(kNotRemoved) + " AND " +
                          std::string(kNotBeingDeleted) +
                          " AND (?1 IS NULL OR tasks.list_id IN (SELECT value FROM json_each(?1)))"
                          " AND (?2 IS NULL OR tasks.status=?2)"
                          " AND (?3='' OR instr(lower(tasks.title),lower(?3))>0)"
                          " ORDER BY tasks.due_sort IS NULL,tasks.due_sort,tasks.id LIMIT ?4 OFFSET ?5"));
  // A page holds at most 200 tasks whatever the caller asks for: a limit of 500 returns no more
  // than 200, so the next offset should follow from the number received.
  QP_CHECK(stmt.bind_all(lists, status, query.text, static_cast<std::int64_t>(std::min(query.limit, 200u)),
                         static_cast<std::int64_t>(query.offset)));
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    tasks.push_back(QP_TRY(task_from_row(stmt)).detail());
  }
  return tasks;
}

// Both bounds are inclusive and are compared with due_sort. Tasks without a due date drop out
// because a comparison with NULL is not true. When the limit cuts the result short, the latest due
// tasks are the ones missing.
std::expected<std::vector<TaskData>, StoreError> list_tasks_for_reminders(const Store& store,
                                                                          std::string_view lower,
                                                                          std::string_view upper,
                                                                          std::size_t limit) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db())
                         .prepare(task_columns() + "WHERE " + std::string(kNotRemoved) + " AND " +
                                  std::string(kNotBeingDeleted) +
                                  " AND tasks.due_sort>=?1 AND tasks.due_sort<=?2 "
                                  "ORDER BY tasks.due_sort,tasks.id LIMIT ?3"));
  QP_CHECK(stmt.bind_all(lower, upper, static_cast<std::int64_t>(limit)));
  std::vector<TaskData> tasks;
  for (;;) {
    if (!QP_TRY(stmt.step())) break;
    tasks.push_back(QP_TRY(task_from_row(stmt)));
  }
  return tasks;
}

// With save.id this edits a task and needs the revision the caller last saw; without it, this
// creates one, identified by list and UID. The caller brings a reference on save.blob, which the
// row takes over, or which is given back when the creation turns out to be a repeat.
std::expected<model::TaskDetail, StoreError> save_task(const Store& store, const TaskSave& save) {
  // A Google task shown as rejected may have its queued change closed below: that happens inside this
  // write transaction, where no replay can claim or finish the row meanwhile.
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<model::TaskDetail, StoreError> {
        const std::int64_t list_id = save.record.list_id.value();
        std::optional<TaskData> previous;
        if (save.id) previous = QP_TRY(task_in(db, *save.id));
        // Access is judged on the list named in the record. The edit path then requires the stored
        // task to be in that same list, so a save can't move a task to another one.
        const ListAccess access = QP_TRY(list_access(db, list_id));
        if (!access.can_write) return std::unexpected(StoreError::forbidden());
        if (!collaboration_rows::takes_local_changes(access.kind))
          return std::unexpected(StoreError::unsupported("Task provider"));
        if (quillpost_contracts::provider::behaviour_of_store_text(access.kind).tasks_in_simple_form &&
            !model::google_tasks_can_hold(save.record))
          return std::unexpected(StoreError::unsupported(
              "Google Tasks supports title, notes, date-only due dates and completion"));
        const bool server =
            quillpost_contracts::provider::behaviour_of_store_text(access.kind).syncs_with_server;

        model::Task record = save.record;
        record.vtodo_blob_ref = save.blob;
        record.remote.account_id = LocalId::from_row(access.account_id);
        if (previous) {
          // A missing expected revision counts as a conflict as well, so an edit can't overwrite
          // content the caller has not seen.
          if (previous->task.list_id != save.record.list_id || !save.expected_revision ||
              previous->task.vtodo_blob_ref != *save.expected_revision)
            return std::unexpected(StoreError::conflict("Task changed; reload before saving"));
          if (server && previous->change_waiting) {
            // A Google task shown as rejected may be corrected: its queued change, which Google could never
            // hold, is closed unsent and the corrected content queued in its place.
            const bool rejected = previous->detail().sync_state == model::kTaskSyncRejected;
            // Without read_task_text the correction can't be made, so even a rejected task then
            // gets the ordinary pending-change conflict.
            if (!rejected || !save.read_task_text)
              return std::unexpected(StoreError::conflict(
                  "This item has a pending server change; synchronize before editing again"));
            model::Task shown = previous->task;
            shown.remote.account_id = LocalId::from_row(access.account_id);
            QP_CHECK(correct_rejected_google_task(store, db, shown, access.kind, save.read_task_text));
          }
          // Id, UID and remote data come from the stored row, so values the caller sends for them
          // have no effect on an edit.
          record.id = previous->task.id;
          record.uid = previous->task.uid;
          record.remote = previous->task.remote;
        } else {
          const std::string key = creation_key(list_id, record.uid);
          // Two traces tell whether this UID was used before: the task row, and a settings key
          // that outlives it. The row is looked at first, because while it exists an equal
          // creation is a repeat to be answered, not an error.
          auto existing = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
              "SELECT id FROM tasks WHERE list_id=?1 AND uid=?2", list_id, record.uid));
          if (existing) {
            TaskData stored = QP_TRY(task_in(db, *existing));
            if (!same_fields(stored.task, record))
              return std::unexpected(StoreError::conflict("Task creation token has different content"));
            // The stored task already holds its own reference, so the one brought by this call has
            // to be given back.
            QP_CHECK(
                blobs::release_blob_reference(db, Bytes(save.blob.bytes.begin(), save.blob.bytes.end())));
            // The answer of the creation it repeats, whatever has become of the task since.
            return model::TaskDetail::of(stored.task,
                                         server ? model::kTaskSyncPending : model::kTaskSyncLocal);
          }
          // Here the key exists but the row is gone: the task was created and later deleted, and a
          // late repeat must not bring it back.
          if (QP_TRY(setting_value_json(db, key)))
            return std::unexpected(StoreError::conflict("Task creation was already used; start a new task"));
          record.id = LocalId::from_row(QP_TRY(next_local_row_id(db, LocalIdKind::Task)));
          // Until the server names it, a new task has no server id: a made-up one (its own id) could be
          // taken for another task of the server's by a later sync or replay.
          record.remote.remote_id.clear();
          record.remote.remote_rev.reset();
        }
        // Encoded only now that id, UID and remote data are settled. Title, status and due date
        // are also kept in columns of their own, which list_tasks filters and sorts by, so the
        // writes below have to set them together with data_json.
        const std::string data = write_stored_json(record);
        const std::string status = write_stored_json(record.status);
        if (previous) {
          QP_CHECK(raw_sql(db).execute(
              "UPDATE tasks SET vtodo_blob_hash=?2,title=?3,status=?4,due_sort=?5,data_json=?6 WHERE id=?1",
              record.id.value(), collaboration_rows::revision_param(save.blob), record.title, status,
              task_due_sort(record.due), data));
          // Released only after the row points to the new text. If the text is unchanged both
          // hashes are equal, and dropping one reference leaves the one this save brought.
          const Fingerprint& old = previous->task.vtodo_blob_ref;
          QP_CHECK(blobs::release_blob_reference(db, Bytes(old.bytes.begin(), old.bytes.end())));
        } else {
          QP_CHECK(raw_sql(db).execute(
              "INSERT INTO tasks(id,list_id,uid,vtodo_blob_hash,title,status,due_sort,data_json) "
              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
              record.id.value(), list_id, record.uid, collaboration_rows::revision_param(save.blob),
              record.title, status, task_due_sort(record.due), data));
        }
        // Every save records its list and UID, a task that came from the server included: a creation of
        // that UID after the task is deleted is refused.
        QP_CHECK(raw_sql(db).execute("INSERT OR IGNORE INTO settings(key,value_json) VALUES(?1,?2)",
                                     creation_key(list_id, record.uid), std::to_string(record.id.value())));
        // Queued in the same transaction as the row, so an error rolls both back and the server is
        // never sent a change that was not kept here.
        if (server) {
          QP_CHECK(queue_task_operation(db, access, record, false));
        }
        // Read again instead of reusing the record, so that change_queued reflects the operation
        // just inserted and the returned sync state is right.
        TaskData saved = QP_TRY(task_in(db, record.id.value()));
        changes.push_back({ChangeScope::Tasks,
                           ChangeKind::Upserted,
                           LocalId::from_row(access.account_id),
                           std::nullopt,
                           {record.id}});
        return saved.detail();
      });
}

// A local task's row is deleted at once. For a server account only the operation is queued, and
// the row stays in place for it.
std::expected<void, StoreError> delete_task(const Store& store, std::int64_t task_id,
                                            const Fingerprint& expected_revision) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // Only the not-found error is translated, to the same no-rows error that list_access
        // gives; other errors are passed on by the QP_TRY below.
        auto found = task_in(db, task_id);
        if (!found && found.error().kind() == StoreErrorKind::NotFound)
          return std::unexpected(Database::no_rows_error());
        TaskData row = QP_TRY(std::move(found));
        const ListAccess access = QP_TRY(list_access(db, row.task.list_id.value()));
        if (!collaboration_rows::takes_local_changes(access.kind) || !access.can_write)
          return std::unexpected(StoreError::forbidden());
        if (row.task.vtodo_blob_ref != expected_revision)
          return std::unexpected(StoreError::conflict("Task changed; reload before deleting"));
        const bool server =
            quillpost_contracts::provider::behaviour_of_store_text(access.kind).syncs_with_server;
        // Only pending and inflight changes block the deletion; a failed one does not.
        if (server && row.change_waiting)
          return std::unexpected(StoreError::conflict(
              "This item has a pending server change; synchronize before editing again"));
        if (server) {
          // Deleting on the server needs both the id and the revision it gave the task. Without
          // this check queue_task_operation would leave the existing item empty and the operation
          // would not say what to delete.
          if (row.task.remote.remote_id.empty() || !row.task.remote.remote_rev)
            return std::unexpected(StoreError::conflict("The new item has not reached the server yet"));
          QP_CHECK(queue_task_operation(db, access, row.task, true));
        } else {
          // The row's reference on its text goes back through the table's trigger.
          QP_CHECK(raw_sql(db).execute("DELETE FROM tasks WHERE id=?1", task_id));
        }
        // Reported as removed in both cases, because a server task disappears from list_tasks as
        // soon as its deletion is queued.
        changes.push_back({ChangeScope::Tasks,
                           ChangeKind::Removed,
                           LocalId::from_row(access.account_id),
                           std::nullopt,
                           {row.task.id}});
        return {};
      });
}

}  // namespace quillpost_store::task_rows
