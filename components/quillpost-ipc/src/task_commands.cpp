// The task commands: pages of tasks with filters, one task, saving and deleting.

#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/tasks/tasks_service.hpp"

namespace quillpost_ipc::commands {

namespace tasks = quillpost_core::tasks;

boost::asio::awaitable<void> tasks_list(Call& call, Core core, std::optional<std::vector<LocalId>> list_ids,
                                        std::optional<quillpost_contracts::model::TaskStatus> status,
                                        std::optional<std::string> query, std::uint32_t offset,
                                        std::uint32_t limit) {
  auto page = co_await tasks::list_tasks(core, std::move(list_ids), status, std::move(query), offset, limit);
  call.answer(page);
}

boost::asio::awaitable<void> tasks_get(Call& call, Core core, LocalId id) {
  auto task = co_await tasks::get_task(core, id);
  call.answer(task);
}

boost::asio::awaitable<void> tasks_upsert(Call& call, Core core,
                                          quillpost_contracts::model::TaskDraft draft) {
  auto saved = co_await tasks::upsert_task(core, std::move(draft));
  call.answer(saved);
}

boost::asio::awaitable<void> tasks_delete(Call& call, Core core, LocalId id,
                                          quillpost_contracts::identity::Fingerprint expected_revision) {
  auto deleted = co_await tasks::delete_task(core, id, expected_revision);
  call.answer(deleted);
}

}  // namespace quillpost_ipc::commands
