#pragma once
// Stored task lists.

#include <expected>
#include <vector>

#include "quillpost_contracts/model/task.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::task_rows {

/// Gives every Local Folders account its list "My tasks" (server id "local-tasks", writable) when it has
/// none, then answers the task lists of every account not being removed, by account id and then by list
/// id; both on the writer connection, in autocommit mode. Errors: `Sql`, the writer's.
std::expected<std::vector<quillpost_contracts::model::TaskList>, StoreError> list_task_lists(
    const Store& store);

}  // namespace quillpost_store::task_rows
