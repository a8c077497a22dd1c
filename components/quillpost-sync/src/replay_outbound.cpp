#include "quillpost_sync/outbound/replay_outbound.hpp"

#include <ctime>
#include <utility>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_store/blobs.hpp"
#include "quillpost_store/draft_discard.hpp"
#include "quillpost_store/submission_attempts.hpp"
#include "quillpost_store/writer_connection.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/send/send_queued.hpp"
#include "quillpost_sync/store_ops.hpp"

namespace quillpost_sync::outbound {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::AuthError;
using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;
using qs::send_replay::FlagReplayOutcome;

namespace {

using Result = std::expected<void, SyncError>;

SyncError unsupported_mail() { return SyncError::provider(ProviderError::unsupported("Mail synchronization")); }

std::expected<std::int64_t, qs::StoreError> operation_created_at(const qs::Store& store, std::int64_t id) {
  auto reader = qs::reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  return reader->db().query_value<std::int64_t>("SELECT created_at FROM local_ops WHERE id=?1", id);
}

std::string_view flag_notice(FlagReplayOutcome outcome) {
  switch (outcome) {
    case FlagReplayOutcome::Conflict: return kFlagConflictText;
    case FlagReplayOutcome::Missing: return kFlagMissingText;
    case FlagReplayOutcome::Forbidden: return kFlagForbiddenText;
    case FlagReplayOutcome::Unsupported: return kFlagUnsupportedText;
    case FlagReplayOutcome::Applied: break;
  }
  return {};
}

boost::asio::awaitable<Result> replay_flags(SyncEnvironment env, store_ops::OutboundLock& lock,
                                            qc::provider::AccountProvider& provider) {
  auto& context = lock.context;
  const auto change = *context.active->flag_change;
  auto* mail = provider.mail();
  if (!mail) co_return std::unexpected(unsupported_mail());
  auto answer = co_await mail->set_flags(change.targets, change.patch);
  FlagReplayOutcome outcome = FlagReplayOutcome::Applied;
  if (!answer) {
    const ProviderError& e = answer.error();
    switch (e.kind()) {
      case ProviderErrorKind::NotFound: outcome = FlagReplayOutcome::Missing; break;
      case ProviderErrorKind::Unsupported: outcome = FlagReplayOutcome::Unsupported; break;
      case ProviderErrorKind::Auth:
        if (e.auth_error() != AuthError::PermissionDenied) co_return std::unexpected(SyncError::provider(e));
        outcome = FlagReplayOutcome::Forbidden;
        break;
      case ProviderErrorKind::Conflict: {
        const qs::Store& store = context.store;
        const std::int64_t id = context.active->id;
        auto created = co_await run_store_op(*env.blocking, [&] { return operation_created_at(store, id); });
        if (!created) co_return std::unexpected(created.error());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().time_since_epoch()).count();
        if (now - *created <= 59) co_return std::unexpected(SyncError::provider(e));
        outcome = FlagReplayOutcome::Conflict;
        break;
      }
      default:
        co_return std::unexpected(SyncError::provider(e));
    }
  }
  auto completed =
      co_await run_store_op(*env.blocking, [&] { return qs::send_replay::complete_flag_change(context, outcome); });
  if (!completed) co_return std::unexpected(completed.error());
  if (outcome != FlagReplayOutcome::Applied) co_return std::unexpected(SyncError::notice(std::string(flag_notice(outcome))));
  co_return Result{};
}

boost::asio::awaitable<Result> replay_draft_upload(SyncEnvironment env, store_ops::OutboundLock& lock,
                                                   qc::provider::AccountProvider& provider) {
  auto& context = lock.context;
  const auto upload = *context.active->upload;
  const qs::Store& store = context.store;
  auto bytes = co_await run_store_op(*env.blocking, [&] { return qs::blobs::read_blob(store, upload.blob_ref); });
  if (!bytes) co_return std::unexpected(bytes.error());
  auto* mail = provider.mail();
  if (!mail) co_return std::unexpected(unsupported_mail());
  std::optional<qc::identity::RemoteRef> replaces;
  if (upload.remote_id) {
    replaces = qc::identity::RemoteRef{qc::identity::LocalId::from_row(upload.account_id), *upload.remote_id,
                                       upload.remote_rev};
  }
  std::string raw(bytes->begin(), bytes->end());
  auto saved = co_await mail->save_draft(upload.folder, std::move(raw), replaces);
  if (!saved) co_return std::unexpected(SyncError::provider(saved.error()));
  const qc::identity::RemoteRef expected{qc::identity::LocalId::from_row(upload.account_id), "x", std::nullopt};
  if (auto valid = qs::send_replay::validate_draft_server_mapping(expected, *saved); !valid) {
    co_return std::unexpected(SyncError::store(valid.error()));
  }
  if (upload.flags) {
    const auto& f = *upload.flags;
    qc::support::FlagsPatch patch{f.seen, f.flagged, f.answered, f.forwarded, f.draft, f.deleted, f.junk};
    std::vector<qc::identity::RemoteRef> targets{*saved};
    auto flagged = co_await mail->set_flags(std::move(targets), patch);
    if (!flagged) co_return std::unexpected(SyncError::provider(flagged.error()));
  }
  const qs::ServerDraftRef server{saved->remote_id, saved->remote_rev};
  auto completed = co_await run_store_op(*env.blocking, [&] { return qs::complete_draft_upload(context, server); });
  if (!completed) co_return std::unexpected(completed.error());
  co_return Result{};
}

// Replays the operation in the lock's slot.
boost::asio::awaitable<Result> replay_active(SyncEnvironment env, store_ops::OutboundLock& lock,
                                             std::shared_ptr<qc::provider::AccountProvider> provider) {
  const auto& active = *lock.context.active;
  if (active.send) co_return co_await send::send_queued(env, lock, provider);
  if (active.flag_change) co_return co_await replay_flags(env, lock, *provider);
  if (active.upload) co_return co_await replay_draft_upload(env, lock, *provider);
  // FIXME(#11): permanent deletions, draft discards, folder actions and collaboration changes wait
  // for their store completions; until then they end the replay and are set aside after repeated
  // attempts like any operation that keeps failing.
  co_return std::unexpected(SyncError::store(qs::StoreError::unsupported("Outbound replay of this operation kind")));
}

}  // namespace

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
    return s->kind() == qs::StoreErrorKind::Invalid || s->kind() == qs::StoreErrorKind::Unsupported;
  }
  return false;
}

boost::asio::awaitable<std::expected<std::uint32_t, SyncError>> replay_outbound(
    SyncEnvironment env, qs::Store store, std::int64_t account, std::shared_ptr<qc::provider::AccountProvider> provider,
    std::uint32_t batch) {
  if (batch == 0 || batch > 100) {
    co_return std::unexpected(SyncError::store(qs::StoreError::invalid("Invalid outbound batch size")));
  }
  const auto kind = provider->kind();
  auto prepared =
      co_await run_store_op(*env.blocking, [&] { return store_ops::prepare_outbound_replay(store, account, kind); });
  if (!prepared) co_return std::unexpected(prepared.error());
  if (!*prepared) co_return 0u;
  store_ops::OutboundLock lock = std::move(**prepared);

  for (std::uint32_t i = 0; i < batch; ++i) {
    auto claimed =
        co_await run_store_op(*env.blocking, [&] { return qs::send_replay::claim_next_local_op(lock.context); });
    if (!claimed) co_return std::unexpected(claimed.error());
    using Kind = qs::send_replay::ClaimOutcome::Kind;
    switch (claimed->kind) {
      case Kind::Nothing:
        co_return i;
      case Kind::SendUnconfirmed:
        co_return std::unexpected(SyncError::notice(qs::send_replay::kUnconfirmedDeliveryText));
      case Kind::Parked:
        // The store set the operation aside; the next claim goes on behind it.
        continue;
      case Kind::Claimed:
        break;
    }
    auto replayed = co_await replay_active(env, lock, provider);
    if (replayed) continue;
    SyncError failure = replayed.error();
    if (failure.is_notice() || !lock.context.active) co_return std::unexpected(std::move(failure));
    // An operation that keeps failing on its own is set aside once it used up its attempts, so that
    // it does not hold back every later change, send and mail synchronisation.
    bool server_answers = false;
    if (failure.is_provider(ProviderErrorKind::Network)) {
      if (auto* mail = provider->mail()) {
        auto probe = co_await mail->list_folders();
        server_answers = probe.has_value();
      }
    }
    if (lock.context.active->attempt >= store_ops::kMaxReplayAttempts && is_operation_failure(failure, server_answers)) {
      auto parked = co_await run_store_op(*env.blocking, [&] {
        return store_ops::park_active_operation(lock, actor::describe_sync_error(failure));
      });
      if (!parked) co_return std::unexpected(parked.error());
      if (*parked) co_return std::unexpected(SyncError::notice(std::string(kSetAsideText)));
    }
    co_return std::unexpected(std::move(failure));
  }
  co_return batch;
}

}  // namespace quillpost_sync::outbound
