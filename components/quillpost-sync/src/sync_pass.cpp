/*
 * Runs one synchronization pass for an account: it replays outbound work, then, if a collaboration
 * check is due, goes through contacts, calendars, tasks and mail and tries to set up a push watch,
 * and last downloads offline bodies. The caller's PassCells carry flags, warnings and the watch
 * from one pass to the next, so the same cells have to be passed in again. A permit from a
 * semaphore of four is taken before the first step. Failures of the three collection steps mostly
 * become warnings, while a few kinds end the pass.
 */
#include "quillpost_sync/sync_pass.hpp"
#include "quillpost_platform/result.hpp"

#include <utility>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_sync/collaboration/collection_sync.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "quillpost_sync/outbound/replay_outbound.hpp"

namespace quillpost_sync {

namespace qc = quillpost_contracts;

namespace {

using StepRun = boost::asio::awaitable<std::expected<void, SyncError>> (*)(
    SyncEnvironment, quillpost_store::Store, std::shared_ptr<qc::provider::AccountProvider>, std::int64_t);

// One of the contacts, calendar and tasks steps: its failure becomes the warning of its slot unless it
// has to end the pass.
boost::asio::awaitable<std::expected<void, SyncError>> run_collection_step(
    SyncEnvironment env, quillpost_store::Store store,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::int64_t account, StepRun step,
    std::string label, std::string progress, std::optional<std::string>* slot, PassCells* cells,
    actor::StatusSender* status) {
  // Sent before the step starts, so the status names the work in hand; the reset drops a progress
  // value left by the step before.
  status->send_modify([&](actor::SyncStatus& s) {
    s.state = actor::kSyncing;
    s.detail = progress;
    s.progress.reset();
  });
  auto result = co_await step(env, store, provider, account);
  std::optional<SyncError> failure;
  if (!result) failure = std::move(result.error());
  // A failure ends up either as warning text or as fatal. A network failure in the contacts step,
  // for example, becomes "Contacts: …" and the calendar step still runs, while a throttled one
  // ends the pass here and leaves the slot as it was.
  StepWarning outcome = step_warning(label, failure);
  if (outcome.fatal) co_return std::unexpected(std::move(*outcome.fatal));
  *slot = std::move(outcome.warning);
  // After a success the slot has just been set to nullopt, which clears an old warning of this
  // step. All three slots are sent because publishing replaces the whole list.
  actor::publish_warnings(*status, cells->contacts_warning, cells->calendar_warning, cells->tasks_warning);
  co_return std::expected<void, SyncError>{};
}

// The steps of one pass, while the caller holds a permit.
boost::asio::awaitable<std::expected<PassOutcome, SyncError>> pass_steps(
    SyncEnvironment env, quillpost_store::Store store,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::int64_t account, PassCells* cells,
    actor::StatusSender* status) {
  QP_CO_LET(auto replayed, outbound::replay_outbound(env, store, account, provider, kOutboundBatch));
  cells->outbound_done = true;
  // Set before the early return below, so a pass that stops after a full batch still leaves the
  // check due for the next pass.
  if (replayed != 0) cells->collaboration_due = true;
  // A full batch may mean that more work is waiting, so the pass stops with true in its outcome
  // before any collection is checked. A smaller count, zero included, goes on.
  if (replayed == kOutboundBatch) co_return PassOutcome{0, true};

  // The flag is cleared only after all steps in this block, so a pass ended by one of them repeats
  // the whole block next time.
  if (cells->collaboration_due) {
    QP_CO_AWAIT_CHECK(run_collection_step(env, store, provider, account, &collaboration::sync_address_books,
                                          "Contacts", "Checking contacts…", &cells->contacts_warning, cells,
                                          status));
    QP_CO_AWAIT_CHECK(run_collection_step(env, store, provider, account, &calendar::sync_calendars,
                                          "Calendar", "Checking calendars…", &cells->calendar_warning, cells,
                                          status));
    QP_CO_AWAIT_CHECK(run_collection_step(env, store, provider, account, &collaboration::sync_task_lists,
                                          "Tasks", "Checking tasks…", &cells->tasks_warning, cells, status));
    std::vector<qc::identity::RemoteRef> watch_folders;
    if (cells->has_mail) {
      QP_CO_LET(auto synced, mail::sync_account_mail(env, store, account, provider, status));
      watch_folders = std::move(synced);
    }
    // Taken after the steps, so the time they needed is not counted as time since the last check.
    cells->last_collaboration_check = env.clock->steady_now();
    cells->collaboration_due = false;

    // A watch, once made, is kept until it ends or fails; only a pass without one asks for the offer.
    if (!cells->push_watch) {
      auto caps = co_await provider->capabilities();
      auto* mail = provider->mail();
      if (caps.mail_push && mail) {
        auto watcher = co_await mail->watch_push(std::move(watch_folders));
        if (watcher) {
          cells->push_watch = std::move(*watcher);
        } else if (watcher.error().is(qc::provider::ProviderErrorKind::Throttled)) {
          // Only throttling ends the pass. After any other error push_watch stays empty and the
          // offer is asked for again at the next due check.
          co_return std::unexpected(SyncError::provider(watcher.error()));
        }
      }
    }
  }

  if (!cells->has_mail) co_return PassOutcome{0, false};
  // Also reached when no collaboration check was due, so bodies are downloaded on ordinary passes
  // too.
  QP_CO_LET(auto downloaded, mail::download_offline_bodies(env, store, account, provider, status));
  co_return PassOutcome{downloaded, false};
}

}  // namespace

quillpost_platform::Semaphore& sync_pass_permits() {
  // A function-local static is built once, on first use, so all accounts in the process share
  // these four permits.
  static quillpost_platform::Semaphore permits(4);
  return permits;
}

// The permit lives in this coroutine's frame until pass_steps has finished, which is why the
// result is awaited here. cells and status are plain pointers and must outlive the pass.
boost::asio::awaitable<std::expected<PassOutcome, SyncError>> run_sync_pass(
    SyncEnvironment env, quillpost_store::Store store,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::int64_t account, PassCells* cells,
    actor::StatusSender* status) {
  auto permit = co_await sync_pass_permits().acquire();
  if (!permit) co_return std::unexpected(SyncError::worker_stopped());
  co_return co_await pass_steps(env, store, provider, account, cells, status);
}

}  // namespace quillpost_sync
