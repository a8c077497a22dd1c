// "messages.search": the local index and the accounts' servers.

#include <utility>

#include "bodies.hpp"
#include "quillpost_core/mail/views/message_search.hpp"

namespace quillpost_ipc::commands {

boost::asio::awaitable<void> messages_search(Call call, Core core, std::string query,
                                             std::optional<LocalId> scope) {
  auto page = co_await quillpost_core::views::search_messages(core, std::move(query), scope);
  call.answer(page);
}

}  // namespace quillpost_ipc::commands
