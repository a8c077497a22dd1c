/*
 * Lists the stored accounts and erases what a removed account leaves behind: its Microsoft grant,
 * account data, stored secret, and Google grant and identity. The purge is one coroutine that
 * holds three locks throughout and sends each store or credential step to the blocking pool. Each
 * step must succeed before the next starts, and the first error ends the purge.
 * finish_account_removal runs last, so an early exit leaves the removal unfinished in the store.
 */
#include "quillpost_core/accounts/removed_accounts.hpp"
#include "quillpost_core/google_oauth/google_oauth.hpp"
#include "quillpost_core/microsoft/microsoft_accounts.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/settings_store.hpp"

#include <memory>

#include "quillpost_core/accounts/credentials.hpp"
#include "quillpost_core/accounts/shared_credentials.hpp"

namespace quillpost_core::accounts {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;

namespace {

constexpr std::string_view kCleanupWorkerStopped = "Account cleanup worker stopped";

}  // namespace

boost::asio::awaitable<std::expected<std::vector<Account>, CoreError>> list_accounts_blocking(
    CoreServices services) {
  // Points into the by-value services parameter, which lives in the coroutine frame until the pool
  // job has been awaited.
  const quillpost_store::Store* store = &services.store;
  auto job = [store]() -> std::expected<std::vector<Account>, CoreError> {
    auto accounts = quillpost_store::accounts::list_accounts(*store);
    if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
    return std::move(*accounts);
  };
  auto listed = co_await run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, job);
  co_return listed;
}

// Both sign-in locks are held as well as the account's own, since grants of either service may be
// forgotten below. The guards are locals, so every return releases them in reverse order.
boost::asio::awaitable<std::expected<void, CoreError>> purge_removed_account(CoreServices services,
                                                                             LocalId account) {
  // Lock order: the Microsoft sign-in, the Google sign-in, the account's credentials.
  auto microsoft = co_await services.microsoft_sign_in_lock->lock();
  if (!microsoft) co_return std::unexpected(protocol_error("Credential access unavailable"));
  auto google = co_await services.google_sign_in_lock->lock();
  if (!google) co_return std::unexpected(protocol_error("Credential access unavailable"));
  const std::shared_ptr<quillpost_platform::AsyncMutex> lock = credential_lock(services, account);
  auto credentials = co_await lock->lock();
  if (!credentials) co_return std::unexpected(protocol_error("Credential access unavailable"));

  // The account's Microsoft sign-in goes first: its identity row goes with the account row.
  QP_CO_AWAIT_CHECK(microsoft::forget_microsoft_grant(services, account));

  // The jobs below run on pool threads and reach the services through this pointer; it stays valid
  // because each job is awaited before this frame ends.
  const CoreServices* shared = &services;
  auto purge_job = [shared, account]() -> std::expected<void, CoreError> {
    if (auto purged = quillpost_store::accounts::purge_account(shared->store, account.value()); !purged) {
      return std::unexpected(storage_error_to_core(purged.error()));
    }
    // The credential key is worked out from the store and the account id, so it can still be
    // formed after the purge above.
    QP_CHECK(shared->credentials->remove_secret(account_credential_key(shared->store, account)));
    return shared::forget_credential_attempt(*shared, account);
  };
  QP_CO_AWAIT_CHECK(run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, purge_job));

  // The account's Google sign-in: its grant, then its identity row (which does not go with the account row).
  auto identity_job =
      [shared, account]() -> std::expected<std::optional<quillpost_store::GoogleIdentity>, CoreError> {
    // No identity is a normal result: the optional is then empty and the whole Google part is
    // skipped.
    auto loaded = quillpost_store::load_google_identity(shared->store, account);
    if (!loaded) return std::unexpected(storage_error_to_core(loaded.error()));
    return std::move(*loaded);
  };
  QP_CO_LET(auto identity,
            run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, identity_job));
  if (identity) {
    // With a matching client id the grant is forgotten through the running Google service. If that
    // service is absent or registered under another client id, the entry name is rebuilt from the
    // identity's own client id and subject, and the secret is removed directly.
    if (services.google && identity->client_id == services.google->registration().client_id) {
      auto key = google_oauth::google_credential_key(*services.google, identity->subject, identity->email);
      if (!key) co_return std::unexpected(key.error());
      QP_CO_AWAIT_CHECK(google_oauth::forget_grant(services.google, std::move(*key)));
    } else {
      const std::string key =
          google_oauth::grant_entry_name(profile_key(services.store), identity->client_id, identity->subject);
      // Captures key by reference; key outlives the job because the await below is in the same
      // block.
      auto grant_job = [shared, &key]() { return shared->credentials->remove_secret(key); };
      QP_CO_AWAIT_CHECK(
          run_blocking_task(*services.blocking_pool, texts::kCredentialWorkerStopped, grant_job));
    }
    // The identity row goes after the grant, because its client id and subject are what locate the
    // grant. If forgetting the grant fails, the row is still there for another attempt.
    auto forget_job = [shared, account]() -> std::expected<void, CoreError> {
      auto removed = quillpost_store::remove_google_identity(shared->store, account);
      if (!removed) return std::unexpected(storage_error_to_core(removed.error()));
      return {};
    };
    QP_CO_AWAIT_CHECK(run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, forget_job));
  }

  // Reached when all earlier steps succeeded, including for an account without a Google identity.
  auto finish_job = [shared, account]() -> std::expected<void, CoreError> {
    if (auto finished = quillpost_store::accounts::finish_account_removal(shared->store, account.value());
        !finished) {
      return std::unexpected(storage_error_to_core(finished.error()));
    }
    return {};
  };
  auto finished = co_await run_blocking_task(*services.blocking_pool, kCleanupWorkerStopped, finish_job);
  co_return finished;
}

}  // namespace quillpost_core::accounts
