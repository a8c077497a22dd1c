#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

namespace {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::identity::LocalId;
using qc::identity::RemoteRef;
using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;
using qc::support::MailChanges;
using qc::support::RemoteMessage;

template <class T>
using Result = std::expected<T, SyncError>;

SyncError provider_failure(ProviderError e) { return SyncError::provider(std::move(e)); }

// One stored folder membership of a message with a server identity.
struct MessageMembership {
  RemoteRef remote;
  LocalId folder_id;
  qc::DateTime received_at;
};

// Every server folder membership of the account's messages, by message remote id then folder. Blocking.
std::expected<std::vector<MessageMembership>, qs::StoreError> list_message_refs(const qs::Store& store,
                                                                                std::int64_t account) {
  auto rows = QP_TRY(qs::list_message_memberships(store, account));
  std::vector<MessageMembership> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    MessageMembership m;
    m.remote = RemoteRef{LocalId::from_row(account), std::move(row.remote_id), std::move(row.remote_rev)};
    m.folder_id = LocalId::from_row(row.folder_id);
    m.received_at = qc::DateTime{row.received_at, 0};
    out.push_back(std::move(m));
  }
  return out;
}

void publish(actor::StatusSender& status, MailProgress::FoldersChecked p) {
  mail_progress_text(status, MailProgress{std::move(p)});
}

// Everything one mail part keeps between its steps.
struct MailPass {
  explicit MailPass(qs::Store s) : store(std::move(s)) {}
  SyncEnvironment env;
  qs::Store store;
  std::int64_t account = 0;
  std::shared_ptr<qc::provider::AccountProvider> provider;
  actor::StatusSender* status = nullptr;
  MailSyncContext context;
  std::set<std::string> server_folder_ids;
  std::optional<std::vector<MessageMembership>> snapshot;
  std::vector<FolderOutcome> outcomes;
  // Messages the server could not give in this pass, over all folders.
  std::uint64_t unreadable = 0;
};

boost::asio::awaitable<Result<void>> load_snapshot(MailPass* pass) {
  if (pass->snapshot) co_return Result<void>{};
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  auto refs = co_await run_store_op(pass->env.blocking, [&] { return list_message_refs(store, account); });
  if (!refs) co_return std::unexpected(refs.error());
  pass->snapshot = std::move(*refs);
  co_return Result<void>{};
}

bool same_account(const RemoteRef& ref, std::int64_t account) { return ref.account_id.value() == account; }

// Merges a message found elsewhere into an outcome: no longer removed there, no flag update for it,
// and listed among the messages still to write.
void merge_into(FolderOutcome& outcome, const RemoteMessage& message) {
  const std::string& id = message.remote.remote_id;
  auto& removed = outcome.remaining.removed;
  removed.erase(std::remove(removed.begin(), removed.end(), id), removed.end());
  auto& updates = outcome.remaining.flag_updates;
  updates.erase(
      std::remove_if(updates.begin(), updates.end(), [&](const auto& u) { return u.remote.remote_id == id; }),
      updates.end());
  auto& messages = outcome.remaining.messages;
  const bool known = std::any_of(messages.begin(), messages.end(),
                                 [&](const RemoteMessage& m) { return m.remote.remote_id == id; });
  if (!known) messages.push_back(message);
  outcome.reported.push_back(message.remote);
}

// Folder reconciliation: the server's folders into the store, the subscribed folders in order
// (Inbox first), and the first look at an empty account's Inbox.
boost::asio::awaitable<Result<std::vector<qc::model::Folder>>> reconcile_folders(
    MailPass* pass, qc::provider::MailProvider* mail) {
  auto listed = co_await mail->list_folders();
  if (!listed) co_return std::unexpected(provider_failure(listed.error()));
  for (const auto& f : *listed) pass->server_folder_ids.insert(f.remote.remote_id);
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  const auto& list = *listed;
  const auto upgrade = mail->server_id_upgrade(list);
  QP_CO_LET(auto stored, run_store_op(pass->env.blocking, [&] {
              return qs::remote::apply_server_folders(store, account, list, upgrade);
            }));
  std::vector<qc::model::Folder> folders;
  for (auto& f : stored) {
    if (f.is_subscribed) folders.push_back(std::move(f));
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const qc::model::Folder& a, const qc::model::Folder& b) {
                     const bool a_inbox = a.role == qc::model::FolderRole::Inbox;
                     const bool b_inbox = b.role == qc::model::FolderRole::Inbox;
                     return a_inbox && !b_inbox;
                   });

  const qc::model::Folder* inbox = nullptr;
  for (const auto& f : folders) {
    if (f.role == qc::model::FolderRole::Inbox && !f.sync_token) {
      inbox = &f;
      break;
    }
  }
  if (inbox) {
    QP_CO_LET(auto unsynced,
              run_store_op(pass->env.blocking, [&] { return qs::account_mail_is_empty(store, account); }));
    if (unsynced) {
      mail_progress_text(*pass->status, MailProgress{MailProgress::LoadingRecent{inbox->full_path}});
      RemoteRef inbox_ref = inbox->remote;
      auto preview = co_await mail->recent_inbox_preview(inbox_ref, kPreviewLimit, pass->context.window);
      if (!preview) {
        if (!preview.error().is(ProviderErrorKind::Unsupported))
          co_return std::unexpected(provider_failure(preview.error()));
      } else if (!preview->empty()) {
        const std::int64_t inbox_id = inbox->id.value();
        const auto& envelopes = *preview;
        QP_CO_AWAIT_CHECK(run_store_op(pass->env.blocking,
                                       [&] { return qs::apply_inbox_preview(store, inbox_id, envelopes); }));
      }
    }
  }
  co_return folders;
}

// What the server gave for one folder, before any of it is stored.
struct FetchedFolder {
  FolderOutcome outcome;
  MailChanges delta;
  bool first_sync = true;
  std::uint64_t unreadable = 0;
};

// The folder step's reading: the folder's changes since its checkpoint. It touches nothing the storing
// of the folder before it uses, so the two run together.
boost::asio::awaitable<Result<FetchedFolder>> fetch_folder(const MailPass* pass, qc::provider::MailSync* mail,
                                                           qc::model::Folder folder, std::uint64_t done,
                                                           std::uint64_t total) {
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  auto busy = co_await run_store_op(pass->env.blocking,
                                    [&] { return qs::send_replay::has_outbound_work(store, account); });
  if (!busy) co_return std::unexpected(busy.error());
  if (*busy) co_return std::unexpected(SyncError::store(qs::StoreError::busy()));
  publish(*pass->status, MailProgress::FoldersChecked{folder.full_path, done, total});

  FetchedFolder fetched;
  FolderOutcome& outcome = fetched.outcome;
  outcome.token = folder.sync_token;
  outcome.on_server = pass->server_folder_ids.contains(folder.remote.remote_id);
  if (outcome.on_server) {
    RemoteRef ref = folder.remote;
    std::optional<std::string> checkpoint = folder.sync_token;
    auto answer = co_await mail->sync_folder(ref, checkpoint, pass->context.window);
    if (!answer && checkpoint && answer.error().is(ProviderErrorKind::Conflict)) {
      // The checkpoint is no longer valid (for IMAP: the folder's UIDVALIDITY changed): read it whole.
      std::optional<std::string> none;
      answer = co_await mail->sync_folder(ref, none, pass->context.window);
      checkpoint.reset();
    }
    if (!answer) co_return std::unexpected(provider_failure(answer.error()));
    fetched.unreadable = answer->unreadable;
    fetched.delta = std::move(*answer);
    fetched.first_sync = !checkpoint;
  } else {
    fetched.delta.checkpoint = folder.sync_token.value_or(std::string());
  }
  outcome.folder = std::move(folder);
  co_return fetched;
}

// The folder step's storing: removals worked out on a first synchronisation, non-destructive changes
// written at once (staged when large), removals kept for the final step. Folders are stored one after
// the other, in their order.
boost::asio::awaitable<Result<void>> store_folder(MailPass* pass, bool tracks_memberships,
                                                  FetchedFolder fetched) {
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  FolderOutcome outcome = std::move(fetched.outcome);
  MailChanges delta = std::move(fetched.delta);
  const bool first_sync = fetched.first_sync;
  const qc::model::Folder& folder = outcome.folder;

  if (first_sync && !(outcome.on_server && !tracks_memberships)) {
    QP_CO_AWAIT_CHECK(load_snapshot(pass));
    std::set<std::string> listed;
    for (const auto& m : delta.messages) listed.insert(m.remote.remote_id);
    delta.removed.clear();
    for (const auto& entry : *pass->snapshot) {
      if (entry.folder_id == folder.id && !listed.contains(entry.remote.remote_id)) {
        delta.removed.push_back(entry.remote.remote_id);
      }
    }
  }
  for (const auto& m : delta.messages) outcome.reported.push_back(m.remote);

  const LocalId folder_id = folder.id;
  if (delta.messages.size() + delta.flag_updates.size() > qs::kHeaderStagingLimit) {
    // Large deltas reach the store in bounded chunks that do not move the token.
    for (std::size_t at = 0; at < delta.messages.size(); at += qs::kHeaderStagingLimit) {
      MailChanges chunk;
      const auto end = std::min(delta.messages.size(), at + qs::kHeaderStagingLimit);
      chunk.messages.assign(delta.messages.begin() + static_cast<std::ptrdiff_t>(at),
                            delta.messages.begin() + static_cast<std::ptrdiff_t>(end));
      const std::optional<std::string> token = outcome.token;
      auto staged = co_await run_store_op(pass->env.blocking, [&] {
        return qs::stage_server_headers(store, account, folder_id, token, std::move(chunk));
      });
      if (!staged) co_return std::unexpected(staged.error());
    }
    for (std::size_t at = 0; at < delta.flag_updates.size(); at += qs::kHeaderStagingLimit) {
      MailChanges chunk;
      const auto end = std::min(delta.flag_updates.size(), at + qs::kHeaderStagingLimit);
      chunk.flag_updates.assign(delta.flag_updates.begin() + static_cast<std::ptrdiff_t>(at),
                                delta.flag_updates.begin() + static_cast<std::ptrdiff_t>(end));
      const std::optional<std::string> token = outcome.token;
      auto staged = co_await run_store_op(pass->env.blocking, [&] {
        return qs::stage_server_headers(store, account, folder_id, token, std::move(chunk));
      });
      if (!staged) co_return std::unexpected(staged.error());
    }
    delta.messages.clear();
    delta.flag_updates.clear();
  }

  const bool unchanged = delta.messages.empty() && delta.flag_updates.empty() && delta.removed.empty() &&
                         delta.checkpoint == outcome.token;
  if (unchanged) {
    // Nothing to write: the folder goes with the final step's one transaction rather than a
    // transaction (and a durable commit) of its own.
    outcome.pending = true;
    outcome.remaining = std::move(delta);
  } else if (delta.removed.empty()) {
    // Nothing destructive: the folder is written with its new checkpoint now.
    std::vector<qs::FolderDeltaBatch> batch(1);
    batch[0].folder_id = folder_id;
    batch[0].expected_token = outcome.token;
    batch[0].delta = std::move(delta);
    QP_CO_AWAIT_CHECK(
        run_store_op(pass->env.blocking, [&] { return qs::apply_folder_deltas(store, account, batch); }));
    outcome.token = batch[0].delta.checkpoint;
    outcome.remaining.checkpoint = batch[0].delta.checkpoint;
  } else {
    outcome.pending = true;
    outcome.remaining = std::move(delta);
  }
  pass->outcomes.push_back(std::move(outcome));
  co_return Result<void>{};
}

// Follows this pass's removals across the account: a message left in no folder is looked up again
// on the server and, when found, turned into a move; what is not found is confirmed gone.
boost::asio::awaitable<Result<void>> reconcile_moved_and_deleted(MailPass* pass,
                                                                 qc::provider::MailProvider* mail,
                                                                 std::vector<RemoteRef> synced_refs) {
  const bool any_removal = std::any_of(pass->outcomes.begin(), pass->outcomes.end(),
                                       [](const FolderOutcome& o) { return !o.remaining.removed.empty(); });
  if (!any_removal) co_return Result<void>{};
  QP_CO_AWAIT_CHECK(load_snapshot(pass));

  struct Entry {
    RemoteRef remote;
    std::set<std::int64_t> folders;
    std::set<std::int64_t> held_before;
  };
  std::map<std::string, Entry> members;
  for (const auto& m : *pass->snapshot) {
    auto [it, fresh] = members.try_emplace(m.remote.remote_id, Entry{m.remote, {}, {}});
    (void)fresh;
    it->second.folders.insert(m.folder_id.value());
    it->second.held_before.insert(m.folder_id.value());
  }
  for (const auto& o : pass->outcomes) {
    for (const auto& id : o.remaining.removed) {
      auto it = members.find(id);
      if (it != members.end()) it->second.folders.erase(o.folder.id.value());
    }
    for (const auto& ref : o.reported) {
      auto [it, fresh] = members.try_emplace(ref.remote_id, Entry{ref, {}, {}});
      (void)fresh;
      it->second.folders.insert(o.folder.id.value());
    }
  }
  std::map<std::string, Entry> orphans;
  for (auto& [id, e] : members) {
    if (e.folders.empty()) orphans.emplace(id, std::move(e));
  }
  if (orphans.empty()) co_return Result<void>{};

  auto outcome_by_remote = [&](const std::string& folder_remote) -> FolderOutcome* {
    for (auto& o : pass->outcomes) {
      if (o.folder.remote.remote_id == folder_remote) return &o;
    }
    return nullptr;
  };
  std::set<std::string> synced_ids;
  for (const auto& r : synced_refs) synced_ids.insert(r.remote_id);

  std::vector<std::string> orphan_ids;
  for (const auto& [id, e] : orphans) orphan_ids.push_back(id);
  const std::uint64_t total = orphan_ids.size();
  std::uint64_t done = 0;
  bool reconciling = true;
  for (std::size_t at = 0; reconciling && at < orphan_ids.size(); at += kReconcileBatch) {
    mail_progress_text(*pass->status, MailProgress{MailProgress::MovedDeletedChecked{done, total}});
    const auto end = std::min(orphan_ids.size(), at + kReconcileBatch);
    std::vector<std::string> ids(orphan_ids.begin() + static_cast<std::ptrdiff_t>(at),
                                 orphan_ids.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<RemoteRef> folders = synced_refs;
    auto answer = co_await mail->reconcile_batch(folders, ids);
    if (!answer) co_return std::unexpected(provider_failure(answer.error()));
    if (!*answer) {
      reconciling = false;
      break;
    }
    const std::set<std::string> asked(ids.begin(), ids.end());
    std::set<std::string> answered;
    for (const auto& record : **answer) {
      bool valid = asked.contains(record.remote_id) && answered.insert(record.remote_id).second;
      for (const auto& m : record.messages) {
        valid = valid && m.remote.remote_id == record.remote_id && same_account(m.remote, pass->account) &&
                same_account(m.folder, pass->account) && synced_ids.contains(m.folder.remote_id);
      }
      if (!valid) {
        co_return std::unexpected(
            provider_failure(ProviderError::protocol("Invalid account reconciliation response")));
      }
    }
    if (answered != asked) {
      co_return std::unexpected(
          provider_failure(ProviderError::protocol("Incomplete account reconciliation response")));
    }
    for (const auto& record : **answer) {
      for (const auto& m : record.messages) {
        if (auto* o = outcome_by_remote(m.folder.remote_id)) merge_into(*o, m);
      }
      if (!record.messages.empty()) orphans.erase(record.remote_id);
      ++done;
    }
  }
  if (done != 0)
    mail_progress_text(*pass->status, MailProgress{MailProgress::MovedDeletedChecked{done, total}});

  if (!orphans.empty()) {
    for (auto& o : pass->outcomes) {
      if (!o.on_server || orphans.empty()) continue;
      std::vector<std::string> unresolved;
      for (const auto& [id, e] : orphans) unresolved.push_back(id);
      for (std::size_t at = 0; at < unresolved.size(); at += kOrphanHeaderChunk) {
        const auto end = std::min(unresolved.size(), at + kOrphanHeaderChunk);
        std::vector<RemoteRef> refs;
        for (auto i = at; i < end; ++i) refs.push_back(orphans.at(unresolved[i]).remote);
        RemoteRef folder_ref = o.folder.remote;
        auto found = co_await mail->fetch_headers(folder_ref, refs);
        if (!found) co_return std::unexpected(provider_failure(found.error()));
        const std::set<std::string> chunk(unresolved.begin() + static_cast<std::ptrdiff_t>(at),
                                          unresolved.begin() + static_cast<std::ptrdiff_t>(end));
        for (const auto& m : *found) {
          if (!chunk.contains(m.remote.remote_id) || !same_account(m.remote, pass->account) ||
              !same_account(m.folder, pass->account) || m.folder.remote_id != o.folder.remote.remote_id) {
            co_return std::unexpected(
                provider_failure(ProviderError::protocol("Invalid orphan reconciliation response")));
          }
        }
        for (const auto& m : *found) {
          merge_into(o, m);
          orphans.erase(m.remote.remote_id);
        }
      }
    }
  }

  // What is still missing is confirmed gone. A message that was held only by folders the server
  // no longer lists is gone with them: asking the server about it would name a folder that does not
  // exist, and that must not stop mail synchronisation for good.
  for (const auto& [id, e] : orphans) {
    bool held_on_server = false;
    for (auto folder_id : e.held_before) {
      for (const auto& o : pass->outcomes) {
        if (o.folder.id.value() == folder_id && o.on_server) held_on_server = true;
      }
    }
    if (!held_on_server) continue;
    // Where the server keeps it now, asked without downloading it: gone, it is removed. Where a
    // message's id names it wherever it lies, it may have moved into a folder this account does not
    // synchronise: it left these folders. Held by one of them, the listings missed it and the pass is
    // tried again.
    RemoteRef ref = e.remote;
    auto held = co_await mail->locate_message(ref);
    if (!held) {
      if (!held.error().is(ProviderErrorKind::NotFound))
        co_return std::unexpected(provider_failure(held.error()));
      continue;
    }
    const bool in_synced = std::any_of(held->begin(), held->end(), [&](const RemoteRef& f) {
      return !same_account(f, pass->account) || synced_ids.contains(f.remote_id);
    });
    if (in_synced) co_return std::unexpected(provider_failure(ProviderError::conflict()));
  }
  co_return Result<void>{};
}

}  // namespace

std::expected<MailSyncContext, SyncError> begin_mail_sync(const qs::Store& store, std::int64_t account) {
  auto lock = qs::send_replay::lock_outbound(store, account);
  if (!lock) return std::unexpected(SyncError::store(lock.error()));
  auto settings = qs::load_account_settings(store, account);
  if (!settings) return std::unexpected(SyncError::store(settings.error()));
  if (!qc::provider::behaviour_of(settings->kind).syncs_with_server) {
    return std::unexpected(SyncError::provider(ProviderError::unsupported("Network sync for Local Folders")));
  }
  auto pending = qs::send_replay::has_pending_outbound_ops(store, account);
  if (!pending) return std::unexpected(SyncError::store(pending.error()));
  if (*pending) return std::unexpected(SyncError::store(qs::StoreError::busy()));
  auto transfer = qs::send_replay::has_active_message_transfer(store, account);
  if (!transfer) return std::unexpected(SyncError::store(transfer.error()));
  if (*transfer) return std::unexpected(SyncError::store(qs::StoreError::busy()));
  // Once per account: every folder synchronises afresh, so headers stored before all of them were
  // fetched are completed.
  if (auto reset = qs::mail_download::reset_mail_sync_tokens(store, account); !reset)
    return std::unexpected(SyncError::store(reset.error()));
  MailSyncContext context;
  context.settings = std::move(*settings);
  context.lock = std::make_shared<qs::send_replay::OutboundLock>(std::move(*lock));
  return context;
}

boost::asio::awaitable<Result<std::vector<RemoteRef>>> sync_account_mail(
    SyncEnvironment env, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, actor::StatusSender* status) {
  MailPass pass(store);
  pass.env = env;
  pass.account = account;
  pass.provider = provider;
  pass.status = status;

  mail_progress_text(*status, MailProgress{MailProgress::FindingFolders{}});
  auto begun = co_await run_store_op(env.blocking, [&] { return begin_mail_sync(store, account); });
  if (!begun) co_return std::unexpected(begun.error());
  pass.context = std::move(*begun);

  if (provider->kind() != pass.context.settings.kind) {
    co_return std::unexpected(provider_failure(ProviderError::protocol("Provider does not match account")));
  }
  auto* mail = provider->mail();
  if (!mail) co_return std::unexpected(provider_failure(ProviderError::unsupported("Mail synchronization")));

  QP_CO_LET(auto folders, reconcile_folders(&pass, mail));
  const std::uint64_t total = folders.size();
  publish(*status, MailProgress::FoldersChecked{std::nullopt, 0, total});
  // Each folder is stored while the next one is read from the server.
  const bool tracks_memberships = mail->tracks_folder_memberships();
  std::optional<FetchedFolder> current;
  if (total != 0) {
    QP_CO_LET(auto first, fetch_folder(&pass, mail, folders[0], 0, total));
    pass.unreadable += first.unreadable;
    current = std::move(first);
  }
  for (std::uint64_t i = 0; i < total; ++i) {
    std::optional<FetchedFolder> next;
    if (i + 1 < total) {
      auto [stored, read] =
          co_await quillpost_platform::when_all(store_folder(&pass, tracks_memberships, std::move(*current)),
                                                fetch_folder(&pass, mail, folders[i + 1], i, total));
      QP_CO_CHECK(std::move(stored));
      next = QP_CO_TRY(std::move(read));
      pass.unreadable += next->unreadable;
    } else {
      QP_CO_AWAIT_CHECK(store_folder(&pass, tracks_memberships, std::move(*current)));
    }
    current = std::move(next);
    const std::optional<std::string> shown =
        current ? std::optional<std::string>(current->outcome.folder.full_path) : std::nullopt;
    publish(*status, MailProgress::FoldersChecked{shown, i + 1, total});
  }

  mail_progress_text(*status, MailProgress{MailProgress::CheckingMovedDeleted{}});
  std::vector<RemoteRef> synced_refs;
  for (const auto& o : pass.outcomes) {
    if (o.on_server) synced_refs.push_back(o.folder.remote);
  }
  QP_CO_AWAIT_CHECK(reconcile_moved_and_deleted(&pass, mail, synced_refs));

  mail_progress_text(*status, MailProgress{MailProgress::SavingChanges{}});
  std::vector<qs::FolderDeltaBatch> batch;
  for (auto& o : pass.outcomes) {
    if (!o.pending && o.remaining.messages.empty() && o.remaining.flag_updates.empty()) continue;
    qs::FolderDeltaBatch element;
    element.folder_id = o.folder.id;
    element.expected_token = o.token;
    element.delta = std::move(o.remaining);
    if (!o.pending) element.delta.checkpoint = o.token.value_or(std::string());
    batch.push_back(std::move(element));
  }
  QP_CO_AWAIT_CHECK(
      run_store_op(env.blocking, [&] { return qs::apply_folder_deltas(store, account, batch); }));
  // The rest of the mail is stored and the account stays online; what the server could not give is
  // said beside it until a pass gets it.
  actor::publish_mail_warning(*status, pass.unreadable);
  co_return synced_refs;
}

}  // namespace quillpost_sync::mail
