/*
 * Reads the stored task lists by passing a store query to run_storage_task, and returns the lists
 * or the error unchanged.
 */
#include "quillpost_core/tasks/tasks_service.hpp"

#include "quillpost_store/task_rows.hpp"

namespace quillpost_core::tasks {

boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::TaskList>, CoreError>>
list_task_lists(const Core& core) {
  auto work = [](const quillpost_store::Store& store) {
    return quillpost_store::task_rows::list_task_lists(store);
  };
  auto listed = co_await run_storage_task(core, work);
  co_return listed;
}

}  // namespace quillpost_core::tasks
