#pragma once
// Stored task lists.

#include <expected>
#include <vector>

#include "quillpost_contracts/model/task.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::task_rows {

/// The task lists of every account not being removed, by account id and then by list id. Errors: `Sql`,
/// the reader pool's.
std::expected<std::vector<quillpost_contracts::model::TaskList>, StoreError> list_task_lists(
    const Store& store);

}  // namespace quillpost_store::task_rows
