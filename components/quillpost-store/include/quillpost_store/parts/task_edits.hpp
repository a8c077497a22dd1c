#pragma once
// Stored tasks: the default list of Local Folders, pages of tasks with filters, one task with its pending
// flag, and the writes that save or delete a task whose VTODO text is already a stored blob.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_store/parts/google_task_correction.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::task_rows {

/// One stored task with what its synchronisation state is derived from.
struct TaskData {
  quillpost_contracts::model::Task task;
  /// The kind of the task's account ("local", "gmail", ...).
  std::string account_kind;
  /// A save or deletion of the task is queued and not done (a change the server refused included).
  bool change_queued = false;
  /// A save or deletion of the task waits to be sent (pending or in flight).
  bool change_waiting = false;

  /// The task with its revision and synchronisation state.
  quillpost_contracts::model::TaskDetail detail() const;
};

/// One task, also while its deletion waits for the server or its account is being removed.
/// Errors: `NotFound`, `Sql`, `Json`, the reader pool's.
std::expected<TaskData, StoreError> load_task_data(const Store& store, std::int64_t task_id);

/// The filters of a page of tasks.
struct TaskQuery {
  /// None: every list; empty: no task.
  std::optional<std::vector<std::int64_t>> lists;
  std::optional<quillpost_contracts::model::TaskStatus> status;
  /// Kept when the title contains it, ASCII case ignored; empty keeps every task.
  std::string text;
  std::uint32_t offset = 0;
  std::uint32_t limit = 200;
};

/// One page of tasks: tasks with a due value first by their due text, then the others, ties by id.
/// Tasks of accounts being removed and tasks whose deletion waits for the server are left out.
/// Errors: `Sql`, `Json`, the reader pool's.
std::expected<std::vector<quillpost_contracts::model::TaskDetail>, StoreError> list_tasks(
    const Store& store, const TaskQuery& query);

/// Tasks whose stored due text lies between the two texts (inclusive), of accounts not being removed and
/// not waiting for their deletion, ordered by due text and id, at most `limit`: what a reminder computation
/// reads. Errors: `Sql`, `Json`, the reader pool's.
std::expected<std::vector<TaskData>, StoreError> list_tasks_for_reminders(const Store& store,
                                                                          std::string_view lower,
                                                                          std::string_view upper,
                                                                          std::size_t limit);

/// A save of one task whose VTODO text is already a stored blob.
struct TaskSave {
  /// `list_id`, `uid` and the fields; `id`, `remote` and `vtodo_blob_ref` are set by the store.
  quillpost_contracts::model::Task record;
  /// A change of this task; none creates one.
  std::optional<std::int64_t> id;
  std::optional<quillpost_contracts::identity::Fingerprint> expected_revision;
  /// The stored text, with one reference owned by the caller that the saved row takes over.
  quillpost_contracts::identity::Fingerprint blob;
  /// Reads the stored VTODO of a Google task shown as rejected, to prove the rejection before its queued
  /// change is replaced by this one. Without it such a save is refused like any with a pending change.
  TaskTextReader read_task_text;
};

/// Stores a new task or the new text of an existing one in one write transaction, queues the change for
/// server accounts and broadcasts a tasks upsert. Every save is recorded under its list and UID: a creation
/// repeated with the same fields answers the first task as its creation did, "local" or "pending" (the
/// caller's reference goes back). Errors: `NotFound` (the task a change names); `Sql` `NoRows` (no such
/// list); `Forbidden` (read-only list); `Unsupported` "Task provider", "Google Tasks supports
/// title, notes, date-only due dates and completion"; `Conflict` "Task changed; reload before saving",
/// "This item has a pending server change; synchronize before editing again", "Task creation token has
/// different content", "Task creation was already used; start a new task"; `Sql`, the writer's.
std::expected<quillpost_contracts::model::TaskDetail, StoreError> save_task(const Store& store,
                                                                            const TaskSave& save);

/// Deletes a task: at once in Local Folders, queued (and hidden from pages) in a server account.
/// Errors: `Sql` `NoRows` (no such task); `Forbidden` (read-only list or an account kind without tasks);
/// `Conflict` "Task changed; reload before deleting", "This item has a pending server change; synchronize
/// before editing again", "The new item has not reached the server yet"; `Sql`, the writer's.
std::expected<void, StoreError> delete_task(
    const Store& store, std::int64_t task_id,
    const quillpost_contracts::identity::Fingerprint& expected_revision);

}  // namespace quillpost_store::task_rows
