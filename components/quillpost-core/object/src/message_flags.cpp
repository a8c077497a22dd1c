/*
 * Changes flags on a group of messages and then asks for a sync of the accounts concerned. The
 * accounts are listed first, because the check needs their kinds; checking and writing then run
 * together in one storage task, which returns the ids of the affected accounts. Sync requests
 * follow only when that task has succeeded.
 */
#include "quillpost_core/object/message_flags.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <cstdio>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;
using quillpost_store::StoreError;

namespace {

// Leaves out seen, which has a folder permission of its own. A flag added to FlagsPatch must be
// added here as well, or the keyword permission would not be checked for it.
bool sets_keywords(const quillpost_contracts::support::FlagsPatch& p) {
  return p.flagged || p.answered || p.forwarded || p.draft || p.deleted || p.junk;
}

// Every message is checked before anything is written, so a request is applied whole or not at all.
std::expected<std::vector<std::int64_t>, StoreError> check_and_apply(
    const quillpost_store::Store& store, const std::vector<std::int64_t>& ids,
    const std::vector<Account>& accounts, const quillpost_contracts::support::FlagsPatch& patch) {
  // The first message that cannot be loaded or is not permitted ends the request, even if the ones
  // before it passed.
  for (std::int64_t id : ids) {
    auto message = QP_TRY(quillpost_store::get_message(store, id));
    auto folder = QP_TRY(quillpost_store::get_folder(store, message.folder_id.value()));
    if (patch.seen && !folder.can_mark_seen) return std::unexpected(StoreError::forbidden());
    if (sets_keywords(patch) && !folder.can_mark_keywords) return std::unexpected(StoreError::forbidden());
    auto account = std::find_if(accounts.begin(), accounts.end(),
                                [&](const Account& a) { return a.id == message.account_id; });
    // The account list was read in an earlier task. An account missing from it gets the same
    // refusal as a kind that does not replay flag changes.
    if (account == accounts.end() ||
        !quillpost_contracts::provider::behaviour_of(account->kind).replays_flag_changes) {
      return std::unexpected(StoreError::invalid("Flag changes are not supported for this provider yet"));
    }
  }
  return quillpost_store::apply_flag_changes(store, ids, patch);
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> set_message_flags(
    Core core, std::vector<LocalId> messages, quillpost_contracts::support::FlagsPatch patch) {
  // 256 messages are accepted and 257 refused, before the store is touched.
  if (messages.empty() || messages.size() > 256) {
    co_return std::unexpected(protocol_error("Select between 1 and 256 messages"));
  }
  QP_CO_LET(auto accounts, list_accounts(core));
  std::vector<std::int64_t> ids;
  ids.reserve(messages.size());
  for (auto id : messages) ids.push_back(id.value());
  auto job = [ids = std::move(ids), accounts = std::move(accounts),
              patch](const quillpost_store::Store& store) {
    return check_and_apply(store, ids, accounts, patch);
  };
  QP_CO_LET(auto affected, run_storage_task(core, job));

  // The change is committed and recorded for replay; a sync request that fails is the answer (the change
  // stays and a later pass replays it), and the accounts after it are not asked.
  for (std::int64_t account : affected) {
    // Local Folders is passed over, and the loop goes on with the accounts after it.
    if (account == core.local_folders().value()) continue;
    QP_CO_AWAIT_CHECK(request_sync(core, LocalId::from_row(account)));
  }
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core
