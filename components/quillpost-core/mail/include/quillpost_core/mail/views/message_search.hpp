#pragma once
// The search behind "messages.search": the store's full-text index, joined by what the accounts' servers
// find in messages whose text is not stored here, or which are not stored here at all.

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
/// rows, with the number of all matches.
///
/// First the local full-text search (every white-space separated word must occur, each taken literally).
/// Then, for a text that is not blank, each connected account whose server searches mail (the scope's
/// account only, and only the scope's folder, when a folder is given) is asked for up to 100 matches; the
/// matches that name a stored, visible message not found locally join the answer and its total. Matches
/// the store does not hold at all (outside the offline period, or not synchronised yet) are first stored
/// from their headers in the synchronised folder that holds them (the scope, or the account's folders in
/// turn), without moving that folder's sync token; bodies are downloaded when opened, as for any message.
/// An account that is not connected, or whose server search or header fetch fails, adds nothing more:
/// the local answer stands.
///
/// Errors: those of `list_messages` ("Protocol" "Storage worker stopped", "Busy"). A scope that names no
/// folder answers no rows.
boost::asio::awaitable<std::expected<MessagePage, CoreError>> search_messages(
    Core core, std::string text, std::optional<quillpost_contracts::identity::LocalId> scope);

}  // namespace quillpost_core::views
