// "addressbooks.list" and the contact commands (pages with a search text, one contact, saving and
// deleting, the search of an account's server directory), and "tasklists.list".

#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "quillpost_core/mail/exchange_services.hpp"

namespace quillpost_ipc::commands {

namespace contacts = quillpost_core::contacts;

boost::asio::awaitable<void> addressbooks_list(Call call, Core core) {
  auto listed = co_await contacts::list_addressbooks(core);
  call.answer(listed);
}

boost::asio::awaitable<void> contacts_list(Call call, Core core, std::optional<std::vector<LocalId>> ab_ids,
                                           std::optional<std::string> query, std::uint32_t offset,
                                           std::uint32_t limit) {
  auto page = co_await contacts::list_contacts(core, std::move(ab_ids), std::move(query), offset, limit);
  call.answer(page);
}

boost::asio::awaitable<void> contacts_get(Call call, Core core, LocalId id) {
  auto contact = co_await contacts::get_contact(core, id);
  call.answer(contact);
}

boost::asio::awaitable<void> contacts_directory_search(Call call, Core core, LocalId account_id,
                                                       std::string q) {
  auto found = co_await quillpost_core::exchange_services::search_directory(core, account_id, std::move(q));
  call.answer(found);
}

boost::asio::awaitable<void> contacts_upsert(Call call, Core core,
                                             quillpost_core::contacts::ContactDraft contact) {
  auto saved = co_await contacts::upsert_contact(core, std::move(contact));
  call.answer(saved);
}

boost::asio::awaitable<void> contacts_delete(Call call, Core core, LocalId id,
                                             quillpost_contracts::identity::Fingerprint expected_revision) {
  auto deleted = co_await contacts::delete_contact(core, id, expected_revision);
  call.answer(deleted);
}

}  // namespace quillpost_ipc::commands

namespace quillpost_ipc::commands {

boost::asio::awaitable<void> tasklists_list(Call call, Core core) {
  auto listed = co_await quillpost_core::tasks::list_task_lists(core);
  call.answer(listed);
}

}  // namespace quillpost_ipc::commands
