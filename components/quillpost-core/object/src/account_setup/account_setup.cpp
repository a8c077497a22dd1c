/*
 * Checks an account's sign-in against its server, then stores the credentials and reconnects the
 * account. `run_account_setup` drives the order: profile check, attempt registration, server check
 * raced against cancellation, search for an existing account, commit of the attempt, save,
 * reconnect. Store writes for the account come after the commit, so an attempt cancelled during
 * the server check leaves no credentials behind. The attempt's guard, from
 * `core.setup_attempts()`, links the cancel signal to the commit and lives as long as the setup
 * coroutine.
 */
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_platform/result.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/account_setup/password_record.hpp"
#include "quillpost_core/object/account_setup/settings_validation.hpp"
#include "quillpost_core/object/account_setup/setup_attempts.hpp"
#include "quillpost_core/object/account_update.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "sign_in/text.hpp"

namespace quillpost_core {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;
using quillpost_contracts::model::AccountKind;
namespace support = quillpost_contracts::support;
namespace provider = quillpost_contracts::provider;

namespace scheduler {

namespace {

// A kind whose servers refuse a sign-in for reasons the user can act on says where to look.
CoreError connection_check_error(AccountKind kind, const provider::ProviderError& error) {
  // Both conditions are needed: a kind without advice, or an error other than `SignInRequired`,
  // falls through to the ordinary conversion.
  const std::string_view advice = provider::behaviour_of(kind).refused_sign_in_advice;
  if (!advice.empty() && error.auth_error() == provider::AuthError::SignInRequired) {
    return core_error("AuthRequired", advice, false);
  }
  return provider_error_to_core(error);
}

}  // namespace

// Asks the provider to try the settings and credentials, and answers the settings it confirmed.
// Host and credential checks run first, so malformed input fails before a provider is created.
boost::asio::awaitable<std::expected<support::AccountSettings, CoreError>> verify_account_connection(
    Core core, support::AccountSettings settings, support::Credentials credentials) {
  QP_CO_CHECK(account_setup::check_server_hosts(settings));
  QP_CO_CHECK(account_setup::check_credentials(credentials));
  // The provider gets its own shared copy, because `settings` is still needed below for the
  // request, the allowance and the identity comparison.
  auto shared_settings = std::make_shared<const support::AccountSettings>(settings);
  auto built = QP_CO_TRY(core.providers().create_provider(shared_settings, settings.kind));
  auto provider_object = std::move(built);

  // The platform's timeout (not Asio's `||`): Asio 1.81's parallel group can touch a freed cancellation
  // slot when both sides finish at once on a multi-threaded runtime.
  auto check = provider_object->verify_settings(std::move(credentials), settings);
  // The outer result tells whether the check ended within 60 seconds, the inner one whether the
  // server accepted it. `provider_object` stays in this frame while its check runs.
  auto raced = co_await quillpost_platform::with_timeout(quillpost_platform::SystemClock::instance(),
                                                         std::chrono::seconds(60), std::move(check));
  if (!raced) {
    co_return std::unexpected(provider_error_to_core(provider::ProviderError{provider::ProviderError::Network{
        "Connection check timed out. Check the server address and try again."}}));
  }
  auto verified = std::move(*raced);
  if (!verified) co_return std::unexpected(connection_check_error(settings.kind, verified.error()));
  // The provider's answer is data from outside, so the merged settings are validated again before
  // a caller may store them.
  auto confirmed = account_setup::keep_user_allowance(std::move(*verified), settings);
  QP_CO_CHECK(account_setup::validate_account_settings(confirmed));
  if (confirmed.kind != settings.kind || confirmed.email != settings.email) {
    co_return std::unexpected(protocol_error("Account verification changed its identity"));
  }
  co_return confirmed;
}

}  // namespace scheduler

namespace account_setup {

namespace {

// Decided by the kind's credential source; kinds that sign in another way are refused by
// `check_before_commit`.
bool set_up_with_password(AccountKind kind) {
  return provider::behaviour_of(kind).credentials == provider::CredentialSource::Password;
}

CoreError unsupported_route() {
  return provider_error_to_core(provider::ProviderError{
      provider::ProviderError::Unsupported{"Use the supported account sign-in route"}});
}

// Ends when the setup attempt is cancelled (the notify's own cancellation counts as an end too).
boost::asio::awaitable<void> wait_for_cancel(quillpost_platform::Notify* signal) {
  auto ended = co_await signal->notified();
  (void)ended;
}

// Everything up to the commit, in the order of the setup; abandoned where it stands when cancelled.
boost::asio::awaitable<std::expected<support::AccountSettings, CoreError>> check_before_commit(
    Core core, std::optional<LocalId> account, std::optional<support::AccountSettings> settings,
    support::Credentials credentials) {
  // A given `account` takes precedence: its stored settings are used and the `settings` argument
  // is ignored. Without an account, `settings` must be present.
  support::AccountSettings chosen;
  if (account) {
    // Local Folders signs in nowhere (and has no server settings to read).
    if (*account == core.local_folders()) co_return std::unexpected(unsupported_route());
    // The removal check comes before the settings are read, so an account being removed is not set
    // up again from its stored settings.
    QP_CO_AWAIT_CHECK(check_account_not_removed(core, *account));
    QP_CO_LET(auto stored, load_account_settings(core, *account));
    chosen = std::move(stored);
  } else {
    if (!settings) co_return std::unexpected(protocol_error("Provide account settings"));
    chosen = std::move(*settings);
  }
  // Tested after both branches, since for an existing account the kind is known only once its
  // settings are loaded.
  if (!set_up_with_password(chosen.kind)) co_return std::unexpected(unsupported_route());
  co_return co_await scheduler::verify_account_connection(core, std::move(chosen), std::move(credentials));
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> check_profile_selection(
    Core core, quillpost_contracts::model::AccountProfileSelection selection) {
  // Capturing by reference is sound because `selection` is a by-value parameter in this
  // coroutine's frame, and the task is awaited before the frame ends.
  auto check_job = [&selection](const quillpost_store::Store& store) {
    return quillpost_store::accounts::check_profile_selection(store, selection);
  };
  co_return co_await run_storage_task(core, check_job);
}

std::expected<std::optional<LocalId>, quillpost_store::StoreError> find_matching_account(
    const quillpost_store::Store& store, const support::AccountSettings& settings) {
  auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
  for (const auto& listed : accounts) {
    if (listed.kind != settings.kind || !sign_in::ascii_iequals(listed.email, settings.email)) continue;
    // Settings are loaded only for accounts that already agree in kind and address, which saves a
    // store read for the others.
    auto stored = QP_TRY(quillpost_store::load_account_settings(store, listed.id.value()));
    if (stored.endpoints == settings.endpoints) return listed.id;
  }
  return std::nullopt;
}

// Sets up a new account or renews the credentials of an existing one. `account` names the one to
// renew; without it, a matching stored account is renewed instead of adding a second.
boost::asio::awaitable<std::expected<Account, CoreError>> run_account_setup(
    Core core, std::string attempt_id, std::optional<LocalId> account,
    std::optional<support::AccountSettings> settings, support::Credentials credentials,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles) {
  // A bad profile selection is refused before the attempt is registered and before the server is
  // contacted.
  if (profiles) {
    auto check_job = [&selection = *profiles](const quillpost_store::Store& store) {
      return quillpost_store::accounts::check_profile_selection(store, selection);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, check_job));
  }
  auto guard = QP_CO_TRY(core.setup_attempts().begin(attempt_id));

  // `credentials` is copied here, not moved, because the save after the commit needs it again.
  auto check = check_before_commit(core, account, std::move(settings), credentials);
  auto raced =
      co_await quillpost_platform::detail::run_against<std::expected<support::AccountSettings, CoreError>,
                                                       quillpost_platform::Cancelled>(
          std::move(check), wait_for_cancel(&guard.cancelled_signal()));
  // An empty outer result means the cancel signal ended first; the check's own error is unwrapped
  // on the next line.
  if (!raced) co_return std::unexpected(setup_cancelled_error());
  auto confirmed = QP_CO_TRY(std::move(*raced));

  std::optional<LocalId> existing = account;
  if (!existing) {
    auto match_job = [&confirmed](const quillpost_store::Store& store) {
      return find_matching_account(store, confirmed);
    };
    QP_CO_LET(auto matched, run_storage_task(core, match_job));
    existing = matched;
  }
  // The last point at which the attempt can end without a store write. The cancel signal was raced
  // only against the check above, so the steps below no longer wait on it.
  QP_CO_CHECK(core.setup_attempts().commit(guard));

  // A placeholder error; each of the three branches below overwrites it.
  std::expected<Account, CoreError> saved = std::unexpected(protocol_error(""));
  // An existing account receives only new credentials, plus the profile selection if one was
  // given. `confirmed` is stored only for a new account.
  if (existing && profiles) {
    saved = co_await accounts::replace_account_credentials(core.services(), *existing, std::move(credentials),
                                                           std::move(*profiles));
  } else if (existing) {
    saved = co_await accounts::store_account_credentials(core.services(), std::move(credentials), *existing);
  } else {
    saved = co_await accounts::save_new_account(core.services(), std::move(confirmed), std::move(credentials),
                                                std::move(profiles));
  }
  if (!saved) co_return std::unexpected(saved.error());
  // A reconnect that fails is the answer; the account and its credentials stay stored.
  QP_CO_AWAIT_CHECK(reconnect_account(core, saved->id));
  // Reached only after the credentials are saved and the reconnect has succeeded.
  configuration::wake_configuration_workers(core);
  co_return std::move(*saved);
}

// Turns a missing session into an error, so a caller that gets a value holds a non-null provider.
std::expected<std::shared_ptr<provider::AccountProvider>, CoreError> require_account_session(
    const Core& core, LocalId account) {
  auto session = QP_TRY(core.scheduler().account_session(account));
  if (!session)
    return std::unexpected(
        core_error("Network", "Connect this account before using this server feature.", true));
  return session;
}

}  // namespace account_setup

}  // namespace quillpost_core
