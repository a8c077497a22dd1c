#pragma once
// Closing the queued change of a Google task whose content Google cannot hold, so that the user's
// corrected version can be queued in its place. Runs inside the task save's write transaction.

#include <expected>
#include <functional>
#include <string_view>

#include "quillpost_contracts/model/task.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Whether Google Tasks can hold the task: no start, a date-only due date or none, status NeedsAction or
/// Completed, 0 or 100 percent complete, no priority.
bool google_representable(const quillpost_contracts::model::Task& task);

/// Reads a stored VTODO text into the task fields that decide whether Google can hold it; the caller
/// passes the iCalendar engine's task reader, whose refusal comes back unchanged.
using TaskTextReader =
    std::function<std::expected<quillpost_contracts::model::Task, StoreError>(std::string_view text)>;

/// Proves from the stored VTODO that the task is one Google cannot hold, finds its one queued upsert of
/// exactly that content and closes it unsent ('done', "Locally unsupported Google task corrected before
/// transport"), releasing the change's hold on the blob. `db` is the caller's write transaction.
/// Errors: Conflict "Only a locally rejected Google task can be corrected", "Canonical task does not
/// prove a local Google rejection", "The pending task change must finish first", "The pending task
/// change cannot be replaced safely"; Invalid "Invalid task encoding"; Json (an unreadable payload); the
/// reader's and the blob read's errors.
std::expected<void, StoreError> correct_rejected_google_task(const Store& store, Database& db,
                                                             const quillpost_contracts::model::Task& task,
                                                             std::string_view account_kind,
                                                             const TaskTextReader& read_task_text);

}  // namespace quillpost_store
