#pragma once
// The task service: the task lists of every account.

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/model/task.hpp"
#include "quillpost_core/core.hpp"

namespace quillpost_core::tasks {

/// Every task list of every account. Errors: the converted store errors, "Storage worker stopped".
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::TaskList>, CoreError>>
list_task_lists(const Core& core);

}  // namespace quillpost_core::tasks
