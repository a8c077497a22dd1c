#pragma once
// The checks that stand between a tool and the items it names. An item outside the grant answers exactly
// as an unknown item does (the Forbidden record), so an agent cannot learn which ids exist beyond its
// grant.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quillpost_agents/grant.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_agents::tools {

/// Nothing when the grant covers every account or lists `account`, else the Forbidden record.
std::expected<void, quillpost_core::CoreError> check_account_scope(const Grant& grant, LocalId account);

/// The stored folder when its account is in the grant's scope and, for a grant with folder limits, the
/// folder is one of them. Errors: Forbidden (outside the grant, or no such folder), the converted store
/// errors, "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Folder, quillpost_core::CoreError>>
check_item_scope(quillpost_core::Core core, Grant grant, LocalId folder);

/// The stored message (or draft) when its account and folder pass the grant. Errors: as
/// `check_item_scope`.
boost::asio::awaitable<std::expected<quillpost_store::message_rows::MessageRow, quillpost_core::CoreError>>
authorize_item(quillpost_core::Core core, Grant grant, LocalId message);

/// The draft may be written or sent under this grant: its account is in scope, a saved draft is a stored
/// message the grant covers in that account, the account's first Drafts folder lies in the grant
/// ("Synchronize the Drafts folder first" when it has none), and each attachment needs the attachments
/// permission and comes from a message the grant covers.
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> authorize_draft_operation(
    quillpost_core::Core core, Grant grant, quillpost_contracts::model::Draft draft);

/// Nothing when the calendar exists and its account is in the grant's scope. Errors: Forbidden (outside
/// the grant, or no such calendar), the calendar listing's errors.
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> authorize_calendar(
    quillpost_core::Core core, Grant grant, LocalId calendar);

/// Nothing when the address book exists and its account is in the grant's scope. Errors: Forbidden
/// (outside the grant, or no such book), the book listing's errors.
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> authorize_addressbook(
    quillpost_core::Core core, Grant grant, LocalId book);

/// Nothing when the task list exists and its account is in the grant's scope. Errors: Forbidden
/// (outside the grant, or no such list), the list listing's errors.
boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> authorize_task_list(
    quillpost_core::Core core, Grant grant, LocalId list);

}  // namespace quillpost_agents::tools
