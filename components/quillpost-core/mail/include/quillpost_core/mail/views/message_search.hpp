#pragma once
// The search behind "messages.search": the store's full-text index over the messages held here.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/mail/views/message_query.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::views {

/// The most matches one search answers.
inline constexpr std::uint32_t kSearchPageSize = 100;

/// Searches `text` in one folder (`scope`) or in every folder of every account, newest first, at most 100
/// rows, with the number of all matches: the message list of that folder with the text as its full-text
/// words (every white-space separated word must occur, each taken literally). Reads only the store; no
/// server is asked and nothing is stored.
///
/// Errors: those of `list_messages` ("Protocol" "Storage worker stopped", "Busy"). A scope that names no
/// folder answers no rows.
boost::asio::awaitable<std::expected<MessagePage, CoreError>> search_messages(
    Core core, std::string text, std::optional<quillpost_contracts::identity::LocalId> scope);

}  // namespace quillpost_core::views
