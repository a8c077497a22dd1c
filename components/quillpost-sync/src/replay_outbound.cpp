/*
 * Carries an account's queued local changes to its server, one operation at a time, under the
 * account's outbound lock. replay_outbound claims an operation into the lock's context, and
 * replay_active picks the handler by which field of that slot is set. A handler asks the provider
 * first and records the result in the store afterwards. An error returned before that record
 * leaves the operation unfinished, while a final refusal is recorded and then reported as a
 * notice. An operation that has used up its attempts may be parked, so that those behind it can go
 * on.
 */
#include "quillpost_sync/outbound/replay_outbound.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/provider/account_kind_registry.hpp"

#include <ctime>
#include <optional>
#include <utility>

#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/send/send_queued.hpp"

namespace quillpost_sync::outbound {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::AuthError;
using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;
using qs::send_replay::FlagReplayOutcome;

namespace {

using Result = std::expected<void, SyncError>;

SyncError unsupported_mail() {
  return SyncError::provider(ProviderError::unsupported("Mail synchronization"));
}

// Applied has nothing to tell the user and yields an empty view; replay_flags asks for a text only
// for the other outcomes.
std::string_view flag_notice(FlagReplayOutcome outcome) {
  switch (outcome) {
    case FlagReplayOutcome::Conflict:
      return kFlagConflictText;
    case FlagReplayOutcome::Missing:
      return kFlagMissingText;
    case FlagReplayOutcome::Forbidden:
      return kFlagForbiddenText;
    case FlagReplayOutcome::Unsupported:
      return kFlagUnsupportedText;
    case FlagReplayOutcome::Applied:
      break;
  }
  return {};
}

// Sorts the server's answer into an outcome that finishes the change, or an error that leaves it
// in the slot. NotFound, Unsupported and a denied permission finish it at the first answer, since
// asking again would not help. The early returns skip complete_flag_change, and replay_outbound
// then decides by the attempt count.
boost::asio::awaitable<Result> replay_flags(SyncEnvironment env, qs::send_replay::OutboundLock* lock,
                                            qc::provider::AccountProvider* provider) {
  auto& context = lock->context;
  // A copy, so that the targets and patch do not depend on the slot while the coroutine is
  // suspended.
  const auto change = *context.active->flag_change;
  auto* mail = provider->mail();
  if (!mail) co_return std::unexpected(unsupported_mail());
  auto answer = co_await mail->set_flags(change.targets, change.patch);
  FlagReplayOutcome outcome = FlagReplayOutcome::Applied;
  if (!answer) {
    const ProviderError& e = answer.error();
    switch (e.kind()) {
      case ProviderErrorKind::NotFound:
        outcome = FlagReplayOutcome::Missing;
        break;
      case ProviderErrorKind::Unsupported:
        outcome = FlagReplayOutcome::Unsupported;
        break;
      case ProviderErrorKind::Auth:
        // Only PermissionDenied speaks about this change. Other authentication errors concern the
        // sign-in, so the change must not be finished because of them.
        if (e.auth_error() != AuthError::PermissionDenied) co_return std::unexpected(SyncError::provider(e));
        outcome = FlagReplayOutcome::Forbidden;
        break;
      case ProviderErrorKind::Conflict: {
        const qs::Store& store = context.store;
        const std::int64_t id = context.active->id;
        QP_CO_LET(auto created, run_store_op(env.blocking, [&] {
                    return qs::send_replay::operation_created_at(store, id);
                  }));
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().time_since_epoch()).count();
        // A conflict is final only once the operation is at least 60 seconds old. Created at 1000,
        // it goes back as a provider error at 1059 and is recorded as Conflict at 1060.
        if (now - created <= 59) co_return std::unexpected(SyncError::provider(e));
        outcome = FlagReplayOutcome::Conflict;
        break;
      }
      default:
        co_return std::unexpected(SyncError::provider(e));
    }
  }
  // The outcome is recorded before the notice is returned, because replay_outbound passes a notice
  // straight on and does nothing more with the operation. If the record fails, the store's error
  // is returned in place of the notice.
  QP_CO_AWAIT_CHECK(
      run_store_op(env.blocking, [&] { return qs::send_replay::complete_flag_change(context, outcome); }));
  if (outcome != FlagReplayOutcome::Applied)
    co_return std::unexpected(SyncError::notice(std::string(flag_notice(outcome))));
  co_return Result{};
}

// Saves the draft on the server, checks the reference it answers with, sets the flags on that
// copy, and only then completes the upload in the store. A failure at any of these steps returns
// early, with the upload not completed.
boost::asio::awaitable<Result> replay_draft_upload(SyncEnvironment env, qs::send_replay::OutboundLock* lock,
                                                   qc::provider::AccountProvider* provider) {
  auto& context = lock->context;
  const auto upload = *context.active->upload;
  const qs::Store& store = context.store;
  auto bytes =
      co_await run_store_op(env.blocking, [&] { return qs::blobs::read_blob(store, upload.blob_ref); });
  if (!bytes) co_return std::unexpected(bytes.error());
  auto* mail = provider->mail();
  if (!mail) co_return std::unexpected(unsupported_mail());
  // Stays empty for a draft without a remote id; otherwise it names the server copy, with its
  // revision, that the new one is to replace.
  std::optional<qc::identity::RemoteRef> replaces;
  if (upload.remote_id) {
    replaces = qc::identity::RemoteRef{qc::identity::LocalId::from_row(upload.account_id), *upload.remote_id,
                                       upload.remote_rev};
  }
  std::string raw(bytes->begin(), bytes->end());
  auto saved = co_await mail->save_draft(upload.folder, std::move(raw), replaces);
  if (!saved) co_return std::unexpected(SyncError::provider(saved.error()));
  // Only the account is real here: the id "x" is a fixed filler and there is no revision, since
  // the server chooses both for the saved draft.
  const qc::identity::RemoteRef expected{qc::identity::LocalId::from_row(upload.account_id), "x",
                                         std::nullopt};
  if (auto valid = qs::send_replay::validate_draft_server_mapping(expected, *saved); !valid) {
    co_return std::unexpected(SyncError::store(valid.error()));
  }
  // The flags go to the reference just returned by save_draft, not to upload.remote_id, which
  // names the copy before this save.
  if (upload.flags) {
    const auto& f = *upload.flags;
    qc::support::FlagsPatch patch{f.seen, f.flagged, f.answered, f.forwarded, f.draft, f.deleted, f.junk};
    std::vector<qc::identity::RemoteRef> targets{*saved};
    auto flagged = co_await mail->set_flags(std::move(targets), patch);
    if (!flagged) co_return std::unexpected(SyncError::provider(flagged.error()));
  }
  // The store receives the new id and revision, so that a later upload of this draft can name this
  // copy as the one to replace.
  const qs::ServerDraftRef server{saved->remote_id, saved->remote_rev};
  auto completed =
      co_await run_store_op(env.blocking, [&] { return qs::complete_draft_upload(context, server); });
  if (!completed) co_return std::unexpected(completed.error());
  co_return Result{};
}

// Tells a refusal that stands from a failure worth another attempt: an expired sign-in, for one,
// is no refusal of the deletion itself.
bool rejects_deletion(const ProviderError& e) {
  if (e.is(ProviderErrorKind::Unsupported)) return true;
  if (e.is(ProviderErrorKind::Auth)) return e.auth_error() == AuthError::PermissionDenied;
  return false;
}

// Kinds whose deletions need a separate permission answer a refused one with Conflict or Protocol.
bool deletion_refused_without_permission(const ProviderError& e, qc::model::AccountKind provider_kind) {
  // Both conditions are needed. For a kind without deletion_needs_permission, the same Conflict or
  // Protocol is an ordinary failure that goes back to replay_outbound.
  return qc::provider::behaviour_of(provider_kind).deletion_needs_permission &&
         (e.is(ProviderErrorKind::Conflict) || e.is(ProviderErrorKind::Protocol));
}

// A permanent deletion of messages, or the removal of a discarded draft's server copy.
boost::asio::awaitable<Result> replay_deletion(SyncEnvironment env, qs::send_replay::OutboundLock* lock,
                                               qc::provider::AccountProvider* provider,
                                               qc::model::AccountKind provider_kind) {
  auto& context = lock->context;
  auto* mail = provider->mail();
  if (!mail) co_return std::unexpected(unsupported_mail());
  std::expected<void, ProviderError> answer;
  // Message deletions take precedence over a draft discard. With no discard target the provider
  // gets an empty list, and the operation still runs through to its completion.
  if (context.active->deletions) {
    std::vector<qc::identity::RemoteRef> targets = *context.active->deletions;
    answer = co_await mail->delete_messages(std::move(targets), true);
  } else {
    std::vector<qc::identity::RemoteRef> targets;
    if (context.active->discard_target) targets.push_back(*context.active->discard_target);
    answer = co_await mail->discard_drafts(std::move(targets));
  }
  bool rejected = false;
  std::string_view notice;
  // NotFound counts as success, because what was to be deleted is already gone. This also lets a
  // repeated attempt finish after an earlier one deleted the messages but failed to record it.
  if (!answer && !answer.error().is(ProviderErrorKind::NotFound)) {
    const ProviderError& e = answer.error();
    if (rejects_deletion(e)) {
      rejected = true;
      notice = kDeletionRejectedText;
    } else if (deletion_refused_without_permission(e, provider_kind)) {
      rejected = true;
      notice = kGmailDeletionRejectedText;
    } else {
      co_return std::unexpected(SyncError::provider(e));
    }
  }
  // A refusal is completed too, with rejected set, so that the store can settle the operation;
  // otherwise the same refused deletion would be claimed again.
  QP_CO_AWAIT_CHECK(
      run_store_op(env.blocking, [&] { return qs::complete_permanent_deletion(context, rejected); }));
  if (rejected) co_return std::unexpected(SyncError::notice(std::string(notice)));
  co_return Result{};
}

// Rows without a remote id, or with an empty one, cannot be named to the server and are left out.
// The result can therefore be shorter than rows, and its positions do not match theirs.
std::vector<qc::identity::RemoteRef> server_refs(std::int64_t account,
                                                 const std::vector<qs::PurgeRemoteRef>& rows) {
  std::vector<qc::identity::RemoteRef> refs;
  for (const auto& row : rows) {
    if (!row.remote_id || row.remote_id->empty()) continue;
    refs.push_back(
        qc::identity::RemoteRef{qc::identity::LocalId::from_row(account), *row.remote_id, row.remote_rev});
  }
  return refs;
}

// Keeps the order and the direction of each pair: from is the reference before the folder action,
// to the one after it.
std::vector<qs::trash::RelocatedRef> relocated(const std::vector<qc::support::RemappedRef>& remapped) {
  std::vector<qs::trash::RelocatedRef> out;
  out.reserve(remapped.size());
  for (const auto& r : remapped) out.push_back(qs::trash::RelocatedRef{r.from, r.to});
  return out;
}

// A folder rename, a folder deletion (or its move into the Trash) or the emptying of the Trash.
boost::asio::awaitable<Result> replay_folder_action(SyncEnvironment env, qs::send_replay::OutboundLock* lock,
                                                    qc::provider::AccountProvider* provider) {
  auto& context = lock->context;
  const qs::TrashOperation action = *context.active->folder_action;
  auto* mail = provider->mail();
  if (!mail) co_return std::unexpected(unsupported_mail());
  std::expected<void, ProviderError> answer;
  // The order of the tests decides: a rename wins over the move to the Trash, which wins over a
  // permanent deletion. An action with none of the three set empties the Trash.
  if (action.rename_to) {
    std::string name = *action.rename_to;
    auto renamed = co_await mail->rename_folder(action.folder, std::move(name));
    if (!renamed) answer = std::unexpected(renamed.error());
  } else if (action.move_to_trash) {
    answer = co_await mail->delete_folder(action.folder);
  } else if (action.delete_root) {
    answer = co_await mail->delete_folder_permanently(action.folder);
  } else {
    answer = co_await mail->empty_trash_recursively(action.folder);
  }
  // From here an answer is either done, refused or returned as an error. Only the first two reach
  // complete_folder_operation.
  bool rejected = false;
  if (!answer) {
    const ProviderError& e = answer.error();
    switch (e.kind()) {
      case ProviderErrorKind::NotFound:
        // A missing folder means the work is done only when the folder itself was to be deleted. A
        // rename, a move or an emptying has then not taken place, so the error goes back.
        if (!action.delete_root) co_return std::unexpected(SyncError::provider(e));
        break;
      case ProviderErrorKind::Auth:
        if (e.auth_error() != AuthError::PermissionDenied) co_return std::unexpected(SyncError::provider(e));
        rejected = true;
        break;
      case ProviderErrorKind::Conflict:
      case ProviderErrorKind::Unsupported:
      case ProviderErrorKind::Protocol:
        rejected = true;
        break;
      default:
        co_return std::unexpected(SyncError::provider(e));
    }
  }
  std::optional<qs::trash::FolderRelocationReceipt> receipt;
  // A rename or a move can change the server's references to the folders and messages inside, so
  // the provider is asked for the new ones. A refused action moved nothing, and deletions leave
  // nothing to map.
  if (!rejected && (action.rename_to || action.move_to_trash)) {
    const auto& held = context;
    auto targets =
        co_await run_store_op(env.blocking, [&] { return qs::trash::load_folder_action_targets(held); });
    // A failure here or in apply_folder_plan returns before the completion, so the store never
    // records the move without having had the chance to learn the new references.
    if (!targets) co_return std::unexpected(targets.error());
    auto folders = server_refs(context.account_id, targets->folders);
    auto messages = server_refs(context.account_id, targets->messages);
    auto plan = co_await mail->apply_folder_plan(action.folder, std::move(folders), std::move(messages));
    if (!plan) co_return std::unexpected(SyncError::provider(plan.error()));
    // The provider may answer without a mapping. The receipt then stays empty, which differs from
    // a receipt with empty lists.
    if (*plan)
      receipt = qs::trash::FolderRelocationReceipt{relocated((*plan)->folders), relocated((*plan)->messages)};
  }
  QP_CO_AWAIT_CHECK(run_store_op(
      env.blocking, [&] { return qs::trash::complete_folder_operation(context, rejected, receipt); }));
  if (rejected) co_return std::unexpected(SyncError::notice(std::string(kFolderActionRejectedText)));
  co_return Result{};
}

/// Most bytes of an event, contact or task text read for replay.
constexpr std::uint64_t kCollaborationTextLimit = 4'194'304;

// An event, contact or task change.
boost::asio::awaitable<Result> replay_collaboration(SyncEnvironment env, qs::send_replay::OutboundLock* lock,
                                                    qc::provider::AccountProvider* provider) {
  // The slot's change is an event when events is set, a task when tasks is set, and a contact
  // otherwise. All branches leave their result in one answer, so that conflicts and completion are
  // handled once, at the end.
  auto& context = lock->context;
  const qs::CollaborationOperation change = *context.active->collaboration;
  const qs::Store& store = context.store;
  // The text is read and checked for deletions as well, so an unreadable blob stops the change
  // before the server is asked for anything.
  auto bytes = co_await run_store_op(env.blocking, [&] {
    return qs::blobs::read_blob_limited(store, change.blob, kCollaborationTextLimit);
  });
  if (!bytes) co_return std::unexpected(bytes.error());
  const std::string_view text_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // An Invalid store error counts as the operation's own failure in is_operation_failure, so a
  // text that is not UTF-8 can be parked once its attempts are used up.
  if (!quillpost_platform::unicode::is_utf8(text_view)) {
    co_return std::unexpected(SyncError::store(qs::StoreError::invalid("Invalid collaboration encoding")));
  }
  std::string text(bytes->begin(), bytes->end());
  // Starts as a success without a reference. The delete branches change it only on failure, so a
  // successful deletion reaches the store with no receipt.
  std::expected<std::optional<qc::identity::RemoteRef>, ProviderError> answer{std::nullopt};
  // Without a server reference there is nothing to delete by. Answering with a conflict here also
  // guarantees that change.existing is set wherever the branches below dereference it for a
  // deletion.
  if (change.delete_item && !change.existing) {
    answer = std::unexpected(ProviderError::conflict());
  } else if (change.events) {
    auto* calendar = provider->calendar();
    if (!calendar) {
      answer = std::unexpected(ProviderError::unsupported("Calendar provider"));
    } else if (change.delete_item) {
      auto deleted = co_await calendar->delete_event(*change.existing, change.send_scheduling_messages);
      if (!deleted) answer = std::unexpected(deleted.error());
    } else {
      auto saved = co_await calendar->save_event(change.collection, std::move(text), change.existing,
                                                 change.send_scheduling_messages);
      if (saved)
        answer = std::optional<qc::identity::RemoteRef>(*saved);
      else
        answer = std::unexpected(saved.error());
    }
  } else if (change.tasks) {
    auto* tasks = provider->tasks();
    if (!tasks) {
      answer = std::unexpected(ProviderError::unsupported("Task provider"));
    } else if (change.delete_item) {
      auto deleted = co_await tasks->delete_task(*change.existing);
      if (!deleted) answer = std::unexpected(deleted.error());
    } else {
      std::expected<qc::identity::RemoteRef, ProviderError> saved;
      // Tasks have separate calls for a change and a new item, while save_event and save_contact
      // take the optional reference and serve both.
      if (change.existing) {
        saved = co_await tasks->update_task(change.collection, std::move(text), *change.existing);
      } else {
        saved = co_await tasks->create_task(change.collection, std::move(text));
      }
      if (saved)
        answer = std::optional<qc::identity::RemoteRef>(*saved);
      else
        answer = std::unexpected(saved.error());
    }
  } else {
    auto* contacts = provider->contacts();
    if (!contacts) {
      answer = std::unexpected(ProviderError::unsupported("Contact provider"));
    } else if (change.delete_item) {
      auto deleted = co_await contacts->delete_contact(*change.existing);
      if (!deleted) answer = std::unexpected(deleted.error());
    } else {
      auto saved = co_await contacts->save_contact(change.collection, std::move(text), change.existing);
      if (saved)
        answer = std::optional<qc::identity::RemoteRef>(*saved);
      else
        answer = std::unexpected(saved.error());
    }
  }
  if (!answer) {
    // Only a conflict ends the change at once: it is marked failed in the store and reported. Any
    // other error, a missing provider included, leaves the change in its slot.
    if (!answer.error().is(ProviderErrorKind::Conflict))
      co_return std::unexpected(SyncError::provider(answer.error()));
    auto failed = co_await run_store_op(env.blocking, [&] { return qs::fail_collaboration_change(context); });
    if (!failed) co_return std::unexpected(failed.error());
    co_return std::unexpected(SyncError::notice(std::string(kCollaborationConflictText)));
  }
  const std::optional<qc::identity::RemoteRef> receipt = *answer;
  QP_CO_AWAIT_CHECK(
      run_store_op(env.blocking, [&] { return qs::complete_collaboration_change(context, receipt); }));
  co_return Result{};
}

// Checks that the stored kind matches the provider's (and is not Local Folders: Provider Unsupported
// "Outbound provider does not match account"); none when nothing is replayable; otherwise takes the
// outbound lock (Store `Busy` when it is held elsewhere). Blocking.
std::expected<std::optional<qs::send_replay::OutboundLock>, SyncError> prepare_outbound_replay(
    const qs::Store& store, std::int64_t account, qc::model::AccountKind provider_kind) {
  // The settings are checked before the queue, so a provider of the wrong kind is an error even
  // when nothing is pending.
  auto settings = qs::load_account_settings(store, account);
  if (!settings) return std::unexpected(SyncError::store(settings.error()));
  if (settings->kind != provider_kind || !qc::provider::behaviour_of(settings->kind).syncs_with_server) {
    return std::unexpected(
        SyncError::provider(ProviderError::unsupported("Outbound provider does not match account")));
  }
  auto pending = qs::send_replay::has_pending_outbound_ops(store, account);
  if (!pending) return std::unexpected(SyncError::store(pending.error()));
  // An empty optional means no work, not a failure, and the lock is not taken for it. The queue
  // may still change before the lock is held, so a claim can find nothing later on.
  if (!*pending) return std::optional<qs::send_replay::OutboundLock>{};
  auto lock = qs::send_replay::lock_outbound(store, account);
  if (!lock) return std::unexpected(SyncError::store(lock.error()));
  return std::optional<qs::send_replay::OutboundLock>(std::move(*lock));
}

// Replays the operation in the lock's slot.
boost::asio::awaitable<Result> replay_active(SyncEnvironment env, qs::send_replay::OutboundLock* lock,
                                             std::shared_ptr<qc::provider::AccountProvider> provider,
                                             qc::model::AccountKind provider_kind) {
  // Expects a claimed operation in the slot. send_queued gets the shared pointer; the other
  // handlers get a raw one, which stays valid because this coroutine holds its own share until
  // they finish.
  const auto& active = *lock->context.active;
  if (active.send) co_return co_await send::send_queued(env, lock, provider);
  if (active.flag_change) co_return co_await replay_flags(env, lock, provider.get());
  if (active.upload) co_return co_await replay_draft_upload(env, lock, provider.get());
  if (active.deletes()) co_return co_await replay_deletion(env, lock, provider.get(), provider_kind);
  if (active.folder_action) co_return co_await replay_folder_action(env, lock, provider.get());
  if (active.collaboration) co_return co_await replay_collaboration(env, lock, provider.get());
  co_return std::unexpected(
      SyncError::store(qs::StoreError::unsupported("Outbound replay of this operation kind")));
}

}  // namespace

// Decides whether a failure belongs to the operation, so that parking it helps, or to the
// connection, the sign-in or this device, where the next operation would fail too. server_answers
// matters only for Network: a change that times out while the server answers other requests is
// itself the likely cause.
bool is_operation_failure(const SyncError& error, bool server_answers) {
  if (const auto* p = error.provider_error()) {
    switch (p->kind()) {
      case ProviderErrorKind::NotFound:
      case ProviderErrorKind::Conflict:
      case ProviderErrorKind::TooLarge:
      case ProviderErrorKind::Unsupported:
      case ProviderErrorKind::Protocol:
        return true;
      case ProviderErrorKind::Auth:
        return p->auth_error() == AuthError::PermissionDenied;
      case ProviderErrorKind::Network:
        return server_answers;
      default:
        return false;
    }
  }
  if (const auto* s = error.store_error()) {
    // Invalid and Unsupported come from the stored operation's content or kind and will recur.
    // Other store errors, such as Busy, may pass by themselves.
    return s->kind() == qs::StoreErrorKind::Invalid || s->kind() == qs::StoreErrorKind::Unsupported;
  }
  // Neither a provider nor a store error, for example a stopped worker: nothing here speaks
  // against the operation.
  return false;
}

boost::asio::awaitable<std::expected<std::uint32_t, SyncError>> replay_outbound(
    SyncEnvironment env, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::uint32_t batch) {
  // From 1 to 100 claims are allowed per call; a batch of zero is an error rather than an empty
  // replay.
  if (batch == 0 || batch > 100) {
    co_return std::unexpected(SyncError::store(qs::StoreError::invalid("Invalid outbound batch size")));
  }
  const auto kind = provider->kind();
  auto prepared =
      co_await run_store_op(env.blocking, [&] { return prepare_outbound_replay(store, account, kind); });
  if (!prepared) co_return std::unexpected(prepared.error());
  if (!*prepared) co_return 0u;
  // The lock lives in this coroutine's frame, so one lock covers the whole batch, and the handlers
  // may keep pointers to it across their awaits.
  qs::send_replay::OutboundLock lock = std::move(**prepared);
  for (std::uint32_t i = 0; i < batch; ++i) {
    // The claim fills lock.context.active, which the handlers and the failure handling below read.
    QP_CO_LET(auto claimed,
              run_store_op(env.blocking, [&] { return qs::send_replay::claim_next_local_op(lock.context); }));
    using Kind = qs::send_replay::ClaimOutcome::Kind;
    if (claimed.kind != Kind::Nothing) env.passed_step("claimed");
    switch (claimed.kind) {
      case Kind::Nothing:
        // The number of claims dealt with before the queue ran out. A parked one counts as well:
        // two replayed and one parked give 3.
        co_return i;
      case Kind::SendUnconfirmed:
        // A send whose delivery is unconfirmed stops the replay, so nothing queued behind it is
        // claimed in this call.
        co_return std::unexpected(SyncError::notice(qs::send_replay::kUnconfirmedDeliveryText));
      case Kind::Parked:
        // The store set the operation aside; the next claim goes on behind it.
        continue;
      case Kind::Claimed:
        break;
    }
    auto replayed = co_await replay_active(env, &lock, provider, kind);
    if (replayed) continue;
    SyncError failure = replayed.error();
    // A notice means that the handler has already settled the operation and only the message is
    // left to pass on. The test for an empty slot must come before the attempt count below, which
    // dereferences it.
    if (failure.is_notice() || !lock.context.active) co_return std::unexpected(std::move(failure));
    // Before its last attempt a failure ends the replay for this pass, the operation left for the next.
    if (lock.context.active->attempt < kMaxReplayAttempts) co_return std::unexpected(std::move(failure));
    // An operation that keeps failing on its own is set aside once it used up its attempts, so that
    // it does not hold back every later change, send and mail synchronisation. A network failure is the
    // operation's own only while the server answers otherwise.
    bool server_answers = false;
    // The probe runs only for a network failure on the last attempt. Without a mail interface, or
    // when the folder list fails too, server_answers stays false and the operation is not parked,
    // so a plain outage does not set changes aside.
    if (failure.is_provider(ProviderErrorKind::Network)) {
      if (auto* mail = provider->mail()) {
        auto probe = co_await mail->list_folders();
        server_answers = probe.has_value();
      }
    }
    if (is_operation_failure(failure, server_answers)) {
      auto parked = co_await run_store_op(env.blocking, [&] {
        return qs::send_replay::park_active_operation(lock.context, actor::describe_sync_error(failure));
      });
      if (!parked) co_return std::unexpected(parked.error());
      // When the store did not park the operation, the original failure is returned below instead
      // of a notice that it was set aside.
      if (*parked) co_return std::unexpected(SyncError::notice(std::string(kSetAsideText)));
    }
    co_return std::unexpected(std::move(failure));
  }
  // The batch is used up and more may be queued; a result equal to batch therefore does not show
  // that the queue is empty.
  co_return batch;
}

}  // namespace quillpost_sync::outbound
