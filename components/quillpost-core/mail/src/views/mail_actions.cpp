/*
 * Moves, deletes and marks mail in two stages: a storage task reads the rights and folders, then
 * the change goes through the store, a transfer job, the provider or the flag setter. Deleting
 * without permanence ends in move_messages with a trash folder as target, and clearing junk uses
 * it with the Inbox. The folder-wide functions collect message ids and pass them on in batches.
 * Checks and changes run as separate tasks, so rows can disappear between them.
 */
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <optional>

#include "core_task_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/message_flags.hpp"
#include "quillpost_core/object/provider_lookup.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_core::mail_actions {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::behaviour_of;
using quillpost_store::Store;

namespace {

// The largest selection that mark_not_junk and delete_messages accept, and the step of the
// folder-wide loops. A larger step would make delete_messages refuse the batches. The text of
// selection_size repeats the number, so the two have to change together.
constexpr std::size_t kBatch = 256;

CoreError permission_denied() { return core_error("Auth", "Permission denied", false); }
CoreError selection_size() { return protocol_error("Select between 1 and 256 messages"); }

std::expected<model::Folder, CoreError> load_folder(const Store& store, std::int64_t id) {
  return detail::converted(quillpost_store::get_folder(store, id));
}

std::expected<quillpost_store::message_rows::MessageRow, CoreError> load_message(const Store& store,
                                                                                 std::int64_t id) {
  return detail::converted(quillpost_store::get_message(store, id));
}

std::expected<model::AccountKind, CoreError> account_kind(const Store& store, std::int64_t account) {
  auto settings = quillpost_store::load_account_settings(store, account);
  if (!settings) return std::unexpected(storage_error_to_core(settings.error()));
  return settings->kind;
}

std::expected<std::vector<LocalId>, CoreError> folder_ids(const Store& store, std::int64_t folder,
                                                          bool unread_only) {
  // More than the folder action limit: "Folder action exceeds 10000 messages; select smaller batches".
  auto ids = quillpost_store::folder_message_ids(store, folder, unread_only);
  if (!ids) return std::unexpected(storage_error_to_core(ids.error()));
  std::vector<LocalId> out;
  for (auto id : *ids) out.push_back(LocalId::from_row(id));
  return out;
}

// The rows of the given messages that still exist, in the given order; one removed meanwhile is left out.
std::expected<std::vector<quillpost_store::message_rows::MessageRow>, CoreError> existing_messages(
    const Store& store, const std::vector<LocalId>& ids) {
  std::vector<quillpost_store::message_rows::MessageRow> rows;
  for (const LocalId id : ids) {
    auto row = quillpost_store::get_message(store, id.value());
    // Only a missing row is skipped; another storage error ends the read, so a failing store is
    // not mistaken for removed messages. For ids 5, 6 and 7 with 6 gone, the answer holds rows 5
    // and 7.
    if (!row && row.error().kind() == quillpost_store::StoreErrorKind::NotFound) continue;
    if (!row) return std::unexpected(storage_error_to_core(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Permanent deletion in Local Folders: the Local Folders provider removes, at once, the messages whose
// rows still exist.
boost::asio::awaitable<std::expected<void, CoreError>> delete_local_messages(Core core,
                                                                             std::vector<LocalId> ids) {
  auto load = [&ids](const Store& store) -> std::expected<std::vector<RemoteRef>, CoreError> {
    auto rows = QP_TRY(existing_messages(store, ids));
    std::vector<RemoteRef> refs;
    for (auto& row : rows) {
      // A Local Folders message without a server id is named by its row id, as the store names it.
      RemoteRef ref = std::move(row.remote);
      if (ref.remote_id.empty()) ref.remote_id = std::to_string(row.id.value());
      refs.push_back(std::move(ref));
    }
    return refs;
  };
  QP_CO_LET(auto refs, detail::run_core_task(core, load));
  auto provider = QP_CO_TRY(provider_for_account(core, core.local_folders()));
  auto* mail = provider->mail();
  if (mail == nullptr) {
    co_return std::unexpected(
        provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(
            "This account provider is not implemented yet")));
  }
  // The provider is called even when no row was left, then with an empty list.
  auto deleted = co_await mail->delete_messages(std::move(refs), true);
  if (!deleted) co_return std::unexpected(provider_error_to_core(deleted.error()));
  co_return std::expected<void, CoreError>{};
}

}  // namespace

// An empty optional means that the move is already finished in the store, which happens only when
// the target and all the messages are in Local Folders. Otherwise the answer is the job of a
// started transfer, so success does not yet mean that the messages have arrived.
boost::asio::awaitable<std::expected<std::optional<model::Job>, CoreError>> move_messages(
    Core core, std::vector<LocalId> ids, LocalId target) {
  const std::int64_t local = core.local_folders().value();
  auto check = [&ids, target, local](const Store& store) -> std::expected<bool, CoreError> {
    auto folder = QP_TRY(load_folder(store, target.value()));
    if (!folder.can_add_items || folder.is_virtual) return std::unexpected(permission_denied());
    // One message that is missing, or whose folder forbids removal, refuses the whole selection
    // before anything is moved.
    for (const LocalId id : ids) {
      auto message = QP_TRY(load_message(store, id.value()));
      auto source = QP_TRY(load_folder(store, message.folder_id.value()));
      if (!source.can_remove_items) return std::unexpected(permission_denied());
    }
    return folder.account_id.value() == local;
  };
  QP_CO_LET(auto target_local, detail::run_core_task(core, check));
  // Stays false for a target on a server, where the sources need not be looked at: such a move is
  // a transfer in either case.
  bool all_local = false;
  if (target_local) {
    auto sources = [&ids, local](const Store& store) -> std::expected<bool, CoreError> {
      // One message from another account is enough to send the whole selection through a transfer:
      // with two local messages and one from a server, all three go that way. An empty selection
      // counts as local.
      for (const LocalId id : ids) {
        auto message = QP_TRY(load_message(store, id.value()));
        if (message.account_id.value() != local) return false;
      }
      return true;
    };
    QP_CO_LET(auto answered, detail::run_core_task(core, sources));
    all_local = answered;
  }
  if (all_local) {
    std::vector<std::int64_t> rows;
    for (const LocalId id : ids) rows.push_back(id.value());
    auto move = [&rows, target](const Store& store) {
      return quillpost_store::move_messages(store, rows, target.value());
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, move));
    co_return std::optional<model::Job>{};
  }
  QP_CO_LET(auto job, transfers::start_message_transfer(core, std::move(ids), target, true));
  co_return std::optional<model::Job>(std::move(job));
}

// Clears the junk mark on the whole selection and moves those messages outside the Inbox into it.
// The first message fixes the account, and the others must belong to it. The job of the move is
// not handed back, so success means that the move was started, not that it has finished.
boost::asio::awaitable<std::expected<void, CoreError>> mark_not_junk(Core core, std::vector<LocalId> ids) {
  if (ids.empty() || ids.size() > kBatch) co_return std::unexpected(selection_size());
  struct Plan {
    LocalId inbox;
    std::vector<LocalId> to_move;
  };
  auto check = [&ids](const Store& store) -> std::expected<Plan, CoreError> {
    // Taking the first id relies on the size check above having refused an empty selection.
    auto first = QP_TRY(load_message(store, ids.front().value()));
    auto accounts = quillpost_store::accounts::list_accounts(store);
    if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
    auto account = std::find_if(accounts->begin(), accounts->end(),
                                [&](const model::Account& a) { return a.id == first.account_id; });
    if (account == accounts->end()) return std::unexpected(core_error("NotFound", "Item not found", false));
    if (!behaviour_of(account->kind).marks_not_spam || !account->capabilities.mail_import) {
      return std::unexpected(
          core_error("Unsupported", "Not supported: Not spam requires a writable JMAP account", false));
    }
    auto folders = quillpost_store::list_folders(store, account->id);
    if (!folders) return std::unexpected(storage_error_to_core(folders.error()));
    // A virtual Inbox is passed over because move_messages refuses virtual folders as targets.
    auto inbox = std::find_if(folders->begin(), folders->end(), [](const model::Folder& f) {
      return f.role == model::FolderRole::Inbox && !f.is_virtual;
    });
    if (inbox == folders->end()) {
      return std::unexpected(
          protocol_error("Synchronize this account's Inbox before marking mail as not spam"));
    }
    Plan plan{inbox->id, {}};
    for (const LocalId id : ids) {
      auto message = QP_TRY(load_message(store, id.value()));
      if (message.account_id != first.account_id)
        return std::unexpected(protocol_error("Select messages from one account"));
      // Only the move list is narrowed. With five messages selected and two of them in the Inbox,
      // three are moved while all five lose the mark.
      if (message.folder_id != inbox->id) plan.to_move.push_back(id);
    }
    return plan;
  };
  QP_CO_LET(auto plan, detail::run_core_task(core, check));
  // The mark is cleared before the move: the move's job holds the messages in flight, and a flag change on
  // a message in flight is refused. Messages already in the Inbox are not moved, since a transfer into the
  // folder a message is in is refused.
  quillpost_contracts::support::FlagsPatch patch;
  patch.junk = false;
  QP_CO_AWAIT_CHECK(set_message_flags(core, ids, patch));
  // A move that fails here leaves the junk marks already cleared.
  if (!plan.to_move.empty()) {
    QP_CO_AWAIT_CHECK(move_messages(core, plan.to_move, plan.inbox));
  }
  co_return std::expected<void, CoreError>{};
}

// Works on one mailbox at a time. Local messages are removed by the provider or moved to the local
// trash; server messages are recorded for permanent deletion or moved to the trash of their
// mailbox. For server accounts success means that the work was recorded or started, and the server
// may follow later.
boost::asio::awaitable<std::expected<void, CoreError>> delete_messages(Core core, std::vector<LocalId> ids,
                                                                       bool permanent) {
  if (ids.empty() || ids.size() > kBatch) co_return std::unexpected(selection_size());
  struct Selection {
    std::int64_t account = 0;
    model::Folder source;
  };
  auto select = [&ids](const Store& store) -> std::expected<Selection, CoreError> {
    auto first = QP_TRY(load_message(store, ids.front().value()));
    auto reference = QP_TRY(load_folder(store, first.folder_id.value()));
    for (const LocalId id : ids) {
      auto message = QP_TRY(load_message(store, id.value()));
      if (message.account_id != first.account_id)
        return std::unexpected(protocol_error("Select messages from one account"));
      auto folder = QP_TRY(load_folder(store, message.folder_id.value()));
      // The whole selection goes to a single trash, so its folders must share one owner and
      // sharing state; the folders themselves may differ. Messages from two folders of the same
      // owner pass, while messages from shared folders of two owners are refused.
      if (folder.is_shared != reference.is_shared || folder.owner != reference.owner) {
        return std::unexpected(protocol_error("Select messages from one mailbox"));
      }
      if (!folder.can_remove_items) return std::unexpected(permission_denied());
    }
    // The folder of the first message stands for the whole mailbox when the trash is chosen below.
    return Selection{first.account_id.value(), std::move(reference)};
  };
  QP_CO_LET(auto selection, detail::run_core_task(core, select));
  const std::int64_t account = selection.account;

  if (account == core.local_folders().value()) {
    if (permanent) {
      QP_CO_AWAIT_CHECK(delete_local_messages(core, ids));
      co_return std::expected<void, CoreError>{};
    }
    // Only the messages still there are moved: one removed since the selection was checked is left out.
    auto still_there = [&ids](const Store& store) -> std::expected<std::vector<LocalId>, CoreError> {
      auto rows = QP_TRY(existing_messages(store, ids));
      std::vector<LocalId> present;
      for (const auto& row : rows) present.push_back(row.id);
      return present;
    };
    QP_CO_LET(auto present, detail::run_core_task(core, still_there));
    QP_CO_LET(auto folders, list_folders(core, LocalId::from_row(account)));
    auto trash = std::find_if(folders.begin(), folders.end(),
                              [](const model::Folder& f) { return f.role == model::FolderRole::Trash; });
    if (trash == folders.end()) co_return std::unexpected(core_error("NotFound", "Item not found", false));
    // Source and target are both local here, so move_messages finishes in the store and its empty
    // answer can be dropped.
    QP_CO_AWAIT_CHECK(move_messages(core, std::move(present), trash->id));
    co_return std::expected<void, CoreError>{};
  }

  if (permanent) {
    auto kind_job = [account](const Store& store) { return account_kind(store, account); };
    QP_CO_LET(auto kind, detail::run_core_task(core, kind_job));
    // The account's stored sign-in grant decides (its kind's services ask for a permission of their own).
    if (behaviour_of(kind).deletion_needs_permission) {
      const LocalId owner = LocalId::from_row(account);
      QP_CO_AWAIT_CHECK(
          accounts::services_of(core.services(), kind).require_deletion_permission(core, owner));
    }
    std::vector<std::int64_t> rows;
    for (const LocalId id : ids) rows.push_back(id.value());
    auto record = [&rows](const Store& store) {
      return quillpost_store::queue_permanent_deletion(store, rows);
    };
    // The answer lists the accounts that the recorded deletions belong to, and a sync is requested
    // for each of them.
    QP_CO_LET(auto accounts, run_storage_task(core, record));
    for (const std::int64_t recorded : accounts) {
      // The deletion is recorded; a sync that cannot be asked for now happens with the next pass.
      (void)co_await request_sync(core, LocalId::from_row(recorded));
    }
    co_return std::expected<void, CoreError>{};
  }

  QP_CO_LET(auto folders, list_folders(core, LocalId::from_row(account)));
  const model::Folder& source = selection.source;
  // The account's own mail goes to the folder with the Trash role. For a shared mailbox the match
  // is on shared_role and the owner instead, so that mail from one owner's folder does not land in
  // the account's own trash or in that of another owner.
  auto trash = std::find_if(folders.begin(), folders.end(), [&](const model::Folder& f) {
    if (!source.is_shared) return f.role == model::FolderRole::Trash;
    return f.is_shared && f.owner == source.owner && f.shared_role == model::FolderRole::Trash;
  });
  if (trash == folders.end()) co_return std::unexpected(core_error("NotFound", "Item not found", false));
  QP_CO_AWAIT_CHECK(move_messages(core, ids, trash->id));
  co_return std::expected<void, CoreError>{};
}

// Answers how many messages were affected: the hidden messages of the queued record when the
// server empties its trash, otherwise the number of ids read. Without permanence the messages go
// through the trash move of delete_messages; with it, only a trash folder is accepted.
boost::asio::awaitable<std::expected<std::uint32_t, CoreError>> empty_folder(Core core, LocalId folder_id,
                                                                             bool permanent) {
  const std::int64_t local = core.local_folders().value();
  // The folder, the rights and the kind of emptying; the ids when the emptying goes by batches.
  struct Plan {
    bool recursive = false;
    std::int64_t account = 0;
    std::vector<LocalId> ids;
    /// The account's sign-in grant must allow permanent deletion before anything is queued.
    bool needs_permission = false;
    /// The account's kind, for a server account's emptying.
    std::optional<model::AccountKind> kind;
  };
  auto plan_job = [folder_id, permanent, local](const Store& store) -> std::expected<Plan, CoreError> {
    auto folder = QP_TRY(load_folder(store, folder_id.value()));
    if (!folder.can_remove_items) return std::unexpected(permission_denied());
    if (permanent) {
      // Either role will do, so the trash of a shared mailbox can be emptied permanently as well
      // as the account's own.
      if (folder.role != model::FolderRole::Trash && folder.shared_role != model::FolderRole::Trash) {
        return std::unexpected(
            protocol_error("Permanent folder emptying is only available in Deleted Items"));
      }
      if (folder.account_id.value() != local) {
        auto kind = QP_TRY(account_kind(store, folder.account_id.value()));
        const bool needs_permission = behaviour_of(kind).deletion_needs_permission;
        // The ids are read once the account's grant has allowed the deletion.
        const bool recursive = !folder.is_shared && behaviour_of(kind).empties_trash_on_server;
        return Plan{recursive, folder.account_id.value(), {}, needs_permission, kind};
      }
    }
    // Reached for local folders and for emptying without permanence. The absent kind makes the
    // permission check and the second reading of ids below pass these cases by.
    auto ids = QP_TRY(folder_ids(store, folder_id.value(), false));
    return Plan{false, folder.account_id.value(), std::move(ids), false, std::nullopt};
  };
  QP_CO_LET(auto plan, detail::run_core_task(core, plan_job));
  // Comes before both ways of emptying. On the batch route delete_messages asks again for each
  // batch, but this first check refuses before the ids are even read.
  if (plan.needs_permission && plan.kind) {
    const LocalId owner = LocalId::from_row(plan.account);
    QP_CO_AWAIT_CHECK(
        accounts::services_of(core.services(), *plan.kind).require_deletion_permission(core, owner));
  }
  // True only for permanent emptying on a server that has to go by single messages: a shared
  // trash, or an account kind that does not empty its trash on the server.
  if (!plan.recursive && plan.kind) {
    auto read_ids = [folder_id](const Store& store) { return folder_ids(store, folder_id.value(), false); };
    QP_CO_LET(auto ids, detail::run_core_task(core, read_ids));
    plan.ids = std::move(ids);
  }
  if (plan.recursive) {
    // The folder itself stays, so the first flag is false here, where delete_folder passes true.
    auto queue = [folder_id](const Store& store) {
      return quillpost_store::trash::queue_recursive_folder_deletion(store, folder_id.value(), false, false,
                                                                     std::nullopt, std::nullopt);
    };
    QP_CO_LET(auto queued, run_storage_task(core, queue));
    // Recorded: the replay empties the server's trash with this sync or a later one.
    (void)co_await request_sync(core, LocalId::from_row(queued.account_id));
    co_return queued.hidden_messages;
  }
  // Cuts the ids into pieces that delete_messages accepts: 600 ids give batches of 256, 256 and
  // 88. Each batch is checked and carried out on its own, so a failure ends the loop with the
  // earlier batches already done and an error instead of a count. A message removed since the ids
  // were read fails the check of its batch.
  for (std::size_t at = 0; at < plan.ids.size(); at += kBatch) {
    const auto end = std::min(plan.ids.size(), at + kBatch);
    std::vector<LocalId> batch(plan.ids.begin() + static_cast<std::ptrdiff_t>(at),
                               plan.ids.begin() + static_cast<std::ptrdiff_t>(end));
    QP_CO_AWAIT_CHECK(delete_messages(core, std::move(batch), permanent));
  }
  co_return static_cast<std::uint32_t>(plan.ids.size());
}

// Answers the number of messages that were unread when the ids were read, not the size of the
// folder. With no unread messages the loop does not run and the answer is 0.
boost::asio::awaitable<std::expected<std::uint32_t, CoreError>> mark_folder_read(Core core,
                                                                                 LocalId folder_id) {
  auto read_ids = [folder_id](const Store& store) -> std::expected<std::vector<LocalId>, CoreError> {
    // The right to mark as read is checked once for the folder, in the same task that reads the
    // ids.
    auto folder = QP_TRY(load_folder(store, folder_id.value()));
    if (!folder.can_mark_seen) return std::unexpected(permission_denied());
    return folder_ids(store, folder_id.value(), true);
  };
  QP_CO_LET(auto ids, detail::run_core_task(core, read_ids));
  quillpost_contracts::support::FlagsPatch patch;
  patch.seen = true;
  // With 300 unread messages the batches hold 256 and 44. If the second fails, the first stays
  // marked and the caller gets the error; a repeated call then reads only the ids still unread.
  for (std::size_t at = 0; at < ids.size(); at += kBatch) {
    const auto end = std::min(ids.size(), at + kBatch);
    std::vector<LocalId> batch(ids.begin() + static_cast<std::ptrdiff_t>(at),
                               ids.begin() + static_cast<std::ptrdiff_t>(end));
    QP_CO_AWAIT_CHECK(set_message_flags(core, std::move(batch), patch));
  }
  co_return static_cast<std::uint32_t>(ids.size());
}

}  // namespace quillpost_core::mail_actions
