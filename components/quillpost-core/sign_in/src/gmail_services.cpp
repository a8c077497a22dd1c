// The account services of Gmail accounts: their Google grant's tokens, the forgetting of the grant when an
// account goes, and the permission of permanent deletion.

#include "quillpost_core/object/account_state_store.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/google_oauth/google_oauth.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core::google_accounts {

namespace asio = boost::asio;
namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;

namespace {

// Removes the removed account's Google grant from the keychain (through the client object when the grant is
// this build's registration's, so that its cached token goes too), then its identity row, which does not
// go with the account row.
asio::awaitable<std::expected<void, CoreError>> forget_google_grant(
    CoreServices services, std::shared_ptr<const google_oauth::GoogleOAuth> google, LocalId account) {
  const CoreServices* shared = &services;
  auto identity_job =
      [shared, account]() -> std::expected<std::optional<quillpost_store::GoogleIdentity>, CoreError> {
    auto loaded = quillpost_store::load_google_identity(shared->store, account);
    if (!loaded) return std::unexpected(storage_error_to_core(loaded.error()));
    return std::move(*loaded);
  };
  QP_CO_LET(auto identity,
            run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, identity_job));
  if (!identity) co_return std::expected<void, CoreError>{};
  if (google && identity->client_id == google->registration().client_id) {
    auto key = QP_CO_TRY(google_oauth::google_credential_key(*google, identity->subject, identity->email));
    QP_CO_AWAIT_CHECK(google_oauth::forget_grant(google, std::move(key)));
  } else {
    // Another registration's grant (a migration's) is a plain keychain entry; its name is formed without
    // checking the stored identity, since refusing one would leave the account marked for ever, and no
    // grant of another account can sit under a name formed from this account's own identity row.
    const std::string key = google_oauth::grant_entry_name(accounts::profile_key(services.store),
                                                           identity->client_id, identity->subject);
    auto grant_job = [shared, &key]() { return shared->credentials->remove_secret(key); };
    QP_CO_AWAIT_CHECK(run_blocking_task(*services.blocking_pool, texts::kCredentialWorkerStopped, grant_job));
  }
  auto forget_job = [shared, account]() -> std::expected<void, CoreError> {
    auto removed = quillpost_store::remove_google_identity(shared->store, account);
    if (!removed) return std::unexpected(storage_error_to_core(removed.error()));
    return {};
  };
  auto forgotten =
      co_await run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, forget_job);
  co_return forgotten;
}

}  // namespace

GmailServices::GmailServices(std::shared_ptr<const GoogleAccounts> sign_in)
    : sign_in_(sign_in ? std::move(sign_in) : std::make_shared<const GoogleAccounts>(nullptr)) {}

std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> GmailServices::token_source(
    const CoreServices& services, LocalId account) const {
  const auto google = sign_in_->google();
  // Without a registration of its own a build cannot refresh any grant: signing in again would not help.
  if (!google)
    return std::unexpected(provider_error_to_core(
        provider::ProviderError::unsupported("This build has no Google desktop registration")));
  auto identity = quillpost_store::load_google_identity(services.store, account);
  if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
  // A grant made through another registration cannot be refreshed by this build's.
  if (!*identity || (*identity)->client_id != google->registration().client_id)
    return std::unexpected(
        provider_error_to_core(provider::ProviderError::auth(provider::AuthError::SignInRequired)));
  return std::make_shared<google_oauth::GoogleStateStore>(
      google, google_oauth::GoogleIdentity{(*identity)->subject, (*identity)->email});
}

std::expected<TokenProviderContext, CoreError> GmailServices::provider_context(const CoreServices& services,
                                                                               LocalId account) const {
  auto context = QP_TRY(AccountServices::provider_context(services, account));
  // The provider's records are kept under the Gmail provider's keys.
  context.state = std::make_shared<AccountStateStore>(services.store, *services.blocking_pool, account,
                                                      StateStoreFlavour::google());
  return context;
}

std::string_view GmailServices::provider_context_stopped_text() const { return texts::kAccountWorkerStopped; }

asio::awaitable<std::expected<void, CoreError>> GmailServices::forget_sign_in(CoreServices services,
                                                                              LocalId account) const {
  return forget_google_grant(std::move(services), sign_in_->google(), account);
}

asio::awaitable<std::expected<void, CoreError>> GmailServices::require_deletion_permission(
    Core core, LocalId account) const {
  return google_accounts::require_deletion_permission(std::move(core), account);
}

std::shared_ptr<const accounts::AccountServices> gmail_account_services(
    std::shared_ptr<const GoogleAccounts> sign_in) {
  return std::make_shared<const GmailServices>(std::move(sign_in));
}

}  // namespace quillpost_core::google_accounts
