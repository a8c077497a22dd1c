/*
 * Runs a text search as an ordinary list query, narrowed to one folder when a scope is given, so
 * list_messages applies its usual checks and text bounds.
 */
#include "quillpost_core/mail/views/message_search.hpp"

#include <utility>

#include "quillpost_core/mail/views/message_views.hpp"

namespace quillpost_core::views {

boost::asio::awaitable<std::expected<MessagePage, CoreError>> search_messages(
    Core core, std::string text, std::optional<quillpost_contracts::identity::LocalId> scope) {
  MessageQuery query;
  query.folder_id = scope;
  query.search = std::move(text);
  query.limit = kSearchPageSize;
  co_return co_await list_messages(core, std::move(query));
}

}  // namespace quillpost_core::views
