// The task commands (pages of tasks with filters, one task, saving and deleting) and the note commands.

#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/calendars/notes/notes_service.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"

namespace quillpost_ipc::commands {

namespace tasks = quillpost_core::tasks;

// The filters are passed on as they came, and an absent one stays `nullopt`, so what its absence
// selects is decided in the core. The list and the query are moved because this coroutine owns
// them and does not use them again.
boost::asio::awaitable<void> tasks_list(Call call, Core core, std::optional<std::vector<LocalId>> list_ids,
                                        std::optional<quillpost_contracts::model::TaskStatus> status,
                                        std::optional<std::string> query, std::uint32_t offset,
                                        std::uint32_t limit) {
  auto page = co_await tasks::list_tasks(core, std::move(list_ids), status, std::move(query), offset, limit);
  call.answer(page);
}

boost::asio::awaitable<void> tasks_get(Call call, Core core, LocalId id) {
  auto task = co_await tasks::get_task(core, id);
  call.answer(task);
}

boost::asio::awaitable<void> tasks_upsert(Call call, Core core, quillpost_contracts::model::TaskDraft draft) {
  auto saved = co_await tasks::upsert_task(core, std::move(draft));
  call.answer(saved);
}

// The revision the caller last saw goes along with the id, and the comparison is left to the core.
// It is a `Fingerprint` here, while `notes_delete` takes a plain integer.
boost::asio::awaitable<void> tasks_delete(Call call, Core core, LocalId id,
                                          quillpost_contracts::identity::Fingerprint expected_revision) {
  auto deleted = co_await tasks::delete_task(core, id, expected_revision);
  call.answer(deleted);
}

}  // namespace quillpost_ipc::commands

// The note commands: their arguments are read as declared, and every call answers the core's refusal.

namespace quillpost_ipc::commands {

namespace notes = quillpost_core::notes;

// The core's list function is called directly, without waiting, and what it returns goes to
// `reject`, so no path here gives a successful answer. The core parameter is unnamed because
// nothing uses it.
boost::asio::awaitable<void> notes_list(Call call, Core, std::optional<LocalId> account_id) {
  call.reject(notes::list_notes(account_id));
  // This statement makes the function a coroutine. Without it the body would be an ordinary
  // function that ends without returning its awaitable.
  co_return;
}

// Note ids are strings in these commands, unlike the `LocalId` of tasks, and reach the core
// without being parsed here.
boost::asio::awaitable<void> notes_get(Call call, Core, std::string id) {
  call.reject(notes::get_note(id));
  co_return;
}

boost::asio::awaitable<void> notes_versions(Call call, Core, std::string id) {
  call.reject(notes::note_versions(id));
  co_return;
}

boost::asio::awaitable<void> notes_upsert(Call call, Core, quillpost_contracts::model::NoteDraft draft) {
  call.reject(notes::upsert_note(draft));
  co_return;
}

boost::asio::awaitable<void> notes_delete(Call call, Core, std::string id, std::int64_t expected_revision) {
  call.reject(notes::delete_note(id, expected_revision));
  co_return;
}

}  // namespace quillpost_ipc::commands
