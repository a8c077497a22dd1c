/*
 * Runs two background loops, one that exchanges configuration and one that retries shared
 * sign-ins. Each does a pass, then waits for its period or a wake-up, until its token is
 * cancelled. The exchange loop wakes the credential loop after each round, so what the round
 * brought in is looked at without waiting for the period. Store and keychain work goes to the
 * blocking pool, and an error in one pass does not end a loop, because the next pass starts
 * afresh.
 */
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/shared_credentials.hpp"
#include "quillpost_core/object/configuration_exchange.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::configuration {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;

std::expected<void, quillpost_store::StoreError> set_credential_detail(const quillpost_store::Store& store,
                                                                       std::optional<std::string> text) {
  return quillpost_store::configuration::write_credential_detail(store, std::move(text));
}

std::expected<void, quillpost_store::StoreError> clear_credential_detail(
    const quillpost_store::Store& store) {
  return quillpost_store::configuration::write_credential_detail(store, std::nullopt);
}

std::expected<std::optional<std::string>, quillpost_store::StoreError> read_credential_detail(
    const quillpost_store::Store& store) {
  return quillpost_store::configuration::read_credential_detail(store);
}

namespace {

// Waits for the period or a wake-up, whichever comes first; answers false once `stop` is cancelled.
boost::asio::awaitable<bool> wait_for_next(quillpost_platform::Clock* clock, quillpost_platform::Notify* wake,
                                           quillpost_platform::Clock::Duration period,
                                           quillpost_platform::CancellationToken stop) {
  if (stop.is_cancelled()) co_return false;
  auto waited = co_await quillpost_platform::with_cancellation(
      stop, quillpost_platform::with_timeout(*clock, period, wake->notified()));
  // The token is asked again because cancellation can arrive together with a wake-up, and the loop
  // must not start another pass then.
  co_return waited.has_value() && !stop.is_cancelled();
}

boost::asio::awaitable<void> real_round(Core core) {
  auto round = co_await exchange_configuration_round(std::move(core));
  (void)round;  // the round records its outcome in the stored exchange state
}

// Decided by account kind alone, so an account of a kind without this flag is skipped in every
// cycle whatever its state.
bool looked_at_by_retry(const Account& account) {
  return quillpost_contracts::provider::behaviour_of(account.kind).retries_shared_sign_in;
}

boost::asio::awaitable<std::expected<std::vector<Account>, CoreError>> listed_accounts(Core core) {
  const quillpost_store::Store* store = &core.store();
  auto job = [store]() -> std::expected<std::vector<Account>, CoreError> {
    auto accounts = quillpost_store::accounts::list_accounts(*store);
    if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
    return std::move(*accounts);
  };
  auto listed = co_await run_blocking_task(core.blocking_pool(), texts::kAccountWorkerStopped, job);
  co_return listed;
}

// The account step under the account's credential lock; the permit is given up when the step ends.
boost::asio::awaitable<std::expected<accounts::shared::RetryAnswer, CoreError>> retry_under_lock(Core core,
                                                                                                 LocalId id) {
  // Declared before `held` and so destroyed after it, which keeps the lock's handle alive as long
  // as the permit taken through it.
  const auto lock = accounts::credential_lock(core.services(), id);
  auto held = co_await lock->lock();
  if (!held) co_return std::unexpected(protocol_error("Credential access unavailable"));
  const CoreServices* services = &core.services();
  auto job = [services, id]() { return accounts::shared::retry_account_credential(*services, id); };
  auto answer = co_await run_blocking_task(core.blocking_pool(), texts::kCredentialWorkerStopped, job);
  held->unlock();
  co_return answer;
}

}  // namespace

// The round is a parameter, so the waiting and waking here do not depend on what a round does. The
// first round runs at once, before any wait.
boost::asio::awaitable<void> run_exchange_worker(Core core, quillpost_platform::Clock::Duration period,
                                                 quillpost_platform::CancellationToken stop,
                                                 ExchangeRound round) {
  while (!stop.is_cancelled()) {
    co_await round(core);
    // Notified whether or not the round achieved anything, since `round` returns no result to go
    // by.
    core.credential_wake().notify_one();
    const bool next = co_await wait_for_next(&core.clock(), &core.configuration_wake(), period, stop);
    if (!next) break;
  }
}

boost::asio::awaitable<void> configuration_exchange_loop(Core core,
                                                         quillpost_platform::Clock::Duration period,
                                                         quillpost_platform::CancellationToken stop) {
  co_await run_exchange_worker(std::move(core), period, std::move(stop), ExchangeRound(real_round));
}

// One pass over the accounts: retry each shared sign-in, store a summary, then reconnect the
// accounts that asked for it. It reports nothing to its caller. If the meta or the account list
// cannot be loaded, the pass ends early and the loop tries again later.
boost::asio::awaitable<void> credential_retry_cycle(Core core) {
  if (!core.services().credentials->shared_secrets_available()) co_return;
  const quillpost_store::Store* store = &core.store();
  auto meta_job = [store]() -> std::expected<quillpost_store::configuration::ConfigurationMeta, CoreError> {
    auto meta = quillpost_store::configuration::load_configuration_meta(*store);
    if (!meta) return std::unexpected(storage_error_to_core(meta.error()));
    return std::move(*meta);
  };
  // Loaded before the accounts are tried. Its generation goes to the summary step at the end,
  // which ties that step to the configuration the pass began with.
  auto meta = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, meta_job);
  if (!meta) co_return;
  auto listed = co_await listed_accounts(core);
  if (!listed) co_return;
  std::vector<LocalId> ids;
  for (const Account& account : *listed) ids.push_back(account.id);
  // Gets the ids of all listed accounts, including those of kinds that the loop below skips.
  accounts::shared::prune_credential_attempts(core.services(), ids);

  bool took_part = false;
  bool failed = false;
  bool waiting = false;
  std::vector<LocalId> reconnect;
  for (const Account& account : *listed) {
    if (!looked_at_by_retry(account)) continue;
    auto answer = co_await retry_under_lock(core, account.id);
    if (!answer) {
      // These two failures concern the worker or the lock and not the account, so the pass ends
      // without a summary. They are told apart by message text, so the literal here must stay
      // equal to the one in retry_under_lock. After any other failure the account counts as failed
      // and the next one is tried.
      if (answer.error().message == texts::kCredentialWorkerStopped ||
          answer.error().message == "Credential access unavailable") {
        co_return;
      }
      failed = true;
      took_part = true;
      continue;
    }
    // The flags only ever go from false to true, so one account that took part or is waiting
    // decides the value for the whole pass.
    took_part = took_part || answer->took_part;
    waiting = waiting || answer->waiting;
    if (answer->reconnect) reconnect.push_back(account.id);
  }

  CredentialStore* keychain = core.services().credentials.get();
  // Runs after the last account, because the flags it receives sum up the whole pass.
  auto detail_job = [store, keychain, generation = meta->generation, took_part, failed, waiting]() {
    return accounts::shared::remove_deleted_shared_sign_ins(*store, *keychain, generation, took_part, failed,
                                                            waiting);
  };
  auto detail = co_await run_blocking_task(core.blocking_pool(), texts::kCredentialWorkerStopped, detail_job);
  if (!detail) co_return;

  // Done last, when the credential locks taken in retry_under_lock have been given up again. The
  // scheduler's states are fetched anew for each account, since they can change while a reconnect
  // is awaited.
  for (const LocalId id : reconnect) {
    // Only an account the scheduler does not hold, or holds as signed out, is reconnected.
    auto states = core.scheduler().account_states();
    if (!states) continue;
    auto found = std::find_if(states->begin(), states->end(),
                              [id](const scheduler::AccountStateChange& s) { return s.account == id; });
    if (found != states->end() && found->state != "auth_required") continue;
    auto reconnected = co_await reconnect_account(core, id);
    (void)reconnected;  // a failure only skips the account
  }
}

// Has the same shape as run_exchange_worker but waits on credential_wake, which that worker
// notifies after each round.
boost::asio::awaitable<void> credential_retry_loop(Core core, quillpost_platform::Clock::Duration period,
                                                   quillpost_platform::CancellationToken stop) {
  while (!stop.is_cancelled()) {
    co_await credential_retry_cycle(core);
    const bool next = co_await wait_for_next(&core.clock(), &core.credential_wake(), period, stop);
    if (!next) break;
  }
}

// Starts both loops and returns the object holding their tokens, through which the caller can stop
// them. Each loop has its own token and its own clone of the core. Without background workers
// nothing is started and the result is empty.
std::optional<ConfigurationWorkers> start_configuration_workers(const Core& core,
                                                                boost::asio::any_io_executor executor) {
  if (!core.background_workers()) return std::nullopt;
  ConfigurationWorkers workers;
  const auto period = std::chrono::duration_cast<quillpost_platform::Clock::Duration>(kWorkerPeriod);
  // The handler receives an exception that escapes the loop and drops it, so that loop ends while
  // the other goes on.
  boost::asio::co_spawn(executor, credential_retry_loop(core.clone(), period, workers.credential_retry),
                        [](const std::exception_ptr&) {});
  boost::asio::co_spawn(executor, configuration_exchange_loop(core.clone(), period, workers.exchange),
                        [](const std::exception_ptr&) {});
  return workers;
}

}  // namespace quillpost_core::configuration
