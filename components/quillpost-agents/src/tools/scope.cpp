/*
 * Decides whether a grant may reach an account, folder, message, draft, calendar, address book or
 * task list. The mail checks build on each other: authorize_item loads a message and passes its
 * folder to check_item_scope, which loads that folder and tests its account with
 * check_account_scope. Account ids of stored items are read from the store, not taken from the
 * caller. The calendar, address book and task list checks fetch the core's listing and leave the
 * decision to authorize_among.
 */
#include "quillpost_agents/tools/scope.hpp"

#include <algorithm>
#include <optional>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_agents::tools {

namespace {

using quillpost_core::CoreError;

bool contains(const std::vector<LocalId>& ids, LocalId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::expected<void, CoreError> check_account_scope(const Grant& grant, LocalId account) {
  // An empty account_ids refuses every account unless the scope is All; folder_ids works the other
  // way round, where empty means no folder limit.
  if (grant.account_scope == AccountScope::All || contains(grant.account_ids, account)) return {};
  return std::unexpected(forbidden_error());
}

boost::asio::awaitable<std::expected<quillpost_contracts::model::Folder, CoreError>> check_item_scope(
    quillpost_core::Core core, Grant grant, LocalId folder) {
  const std::int64_t id = folder.value();
  auto work = [id](const quillpost_store::Store& store) { return quillpost_store::get_folder(store, id); };
  QP_CO_LET(auto stored, quillpost_core::run_storage_task(core, work));
  // The folder has to be loaded before this test, since the caller gives only its id and the
  // account is known from the row alone.
  if (!check_account_scope(grant, stored.account_id)) co_return std::unexpected(forbidden_error());
  if (!grant.folder_ids.empty() && !contains(grant.folder_ids, stored.id)) {
    co_return std::unexpected(forbidden_error());
  }
  co_return std::move(stored);
}

boost::asio::awaitable<std::expected<quillpost_store::message_rows::MessageRow, CoreError>> authorize_item(
    quillpost_core::Core core, Grant grant, LocalId message) {
  const std::int64_t id = message.value();
  auto work = [id](const quillpost_store::Store& store) { return quillpost_store::get_message(store, id); };
  QP_CO_LET(auto stored, quillpost_core::run_storage_task(core, work));
  QP_CO_AWAIT_CHECK(check_item_scope(core, grant, stored.folder_id));
  // The message row carries an account id of its own, so it is tested besides the folder's: with
  // account_ids {3}, a row of account 4 is refused even if its folder belongs to account 3.
  if (!check_account_scope(grant, stored.account_id)) co_return std::unexpected(forbidden_error());
  co_return std::move(stored);
}

boost::asio::awaitable<std::expected<void, CoreError>> authorize_draft_operation(
    quillpost_core::Core core, Grant grant, quillpost_contracts::model::Draft draft) {
  QP_CO_CHECK(check_account_scope(grant, draft.account_id));
  if (draft.id) {
    QP_CO_LET(auto stored, authorize_item(core, grant, *draft.id));
    // A grant may cover both accounts 3 and 5, yet a draft for account 3 still cannot name a
    // stored message of account 5.
    if (stored.account_id != draft.account_id) co_return std::unexpected(forbidden_error());
  }
  QP_CO_LET(auto folders, quillpost_core::list_folders(core, draft.account_id));
  const auto drafts = std::find_if(folders.begin(), folders.end(), [&](const auto& folder) {
    return folder.account_id == draft.account_id &&
           folder.role == quillpost_contracts::model::FolderRole::Drafts;
  });
  if (drafts == folders.end())
    co_return std::unexpected(protocol_error(quillpost_agents::texts::kNoDraftsFolder));
  // Applies to new drafts too: with folder_ids {7} and a Drafts folder 9, the operation is refused
  // although the account is allowed.
  QP_CO_AWAIT_CHECK(check_item_scope(core, grant, drafts->id));
  for (const auto& attachment : draft.attachments) {
    // Tested inside the loop, so a draft without attachments needs no attachments permission. Each
    // source message must also pass authorize_item, which keeps a draft from carrying out content
    // the grant cannot read.
    if (!grant.permissions.attachments) co_return std::unexpected(forbidden_error());
    QP_CO_AWAIT_CHECK(authorize_item(core, grant, attachment.source_id));
  }
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> authorize_calendar(quillpost_core::Core core,
                                                                          Grant grant, LocalId calendar) {
  QP_CO_LET(auto calendars, quillpost_core::calendar::list_calendars(core));
  // The two lambdas tell authorize_among where a view keeps its id and its account, because
  // calendar views nest them one level deeper than address books and task lists do.
  co_return authorize_among(
      grant, calendars, calendar, [](const auto& view) { return view.calendar.id; },
      [](const auto& view) { return view.calendar.account_id; });
}

boost::asio::awaitable<std::expected<void, CoreError>> authorize_addressbook(quillpost_core::Core core,
                                                                             Grant grant, LocalId book) {
  QP_CO_LET(auto books, quillpost_core::contacts::list_addressbooks(core));
  co_return authorize_among(
      grant, books, book, [](const auto& b) { return b.id; }, [](const auto& b) { return b.account_id; });
}

boost::asio::awaitable<std::expected<void, CoreError>> authorize_task_list(quillpost_core::Core core,
                                                                           Grant grant, LocalId list) {
  QP_CO_LET(auto lists, quillpost_core::tasks::list_task_lists(core));
  co_return authorize_among(
      grant, lists, list, [](const auto& l) { return l.id; }, [](const auto& l) { return l.account_id; });
}

}  // namespace quillpost_agents::tools
