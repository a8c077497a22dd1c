// The account services of Gmail accounts: their Google grant's tokens, the forgetting of the grant when an
// account goes, and the permission of permanent deletion.

#include "quillpost_core/accounts/account_services.hpp"
#include "quillpost_core/accounts/credentials.hpp"
#include "quillpost_core/core.hpp"
#include "quillpost_core/google_accounts.hpp"
#include "quillpost_core/google_oauth/google_oauth.hpp"
#include "quillpost_core/microsoft/microsoft_state_store.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core::google_accounts {

namespace asio = boost::asio;
namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;

namespace {

// Removes the removed account's Google grant from the keychain (through the client object when the grant is
// this build's registration's, so that its unsaved rotations go too), then its identity row, which does not
// go with the account row.
asio::awaitable<std::expected<void, CoreError>> forget_google_grant(CoreServices services, LocalId account) {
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
  if (services.google && identity->client_id == services.google->registration().client_id) {
    auto key =
        QP_CO_TRY(google_oauth::google_credential_key(*services.google, identity->subject, identity->email));
    QP_CO_AWAIT_CHECK(google_oauth::forget_grant(services.google, std::move(key)));
  } else {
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

class GmailServices final : public accounts::AccountServices {
 public:
  std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> token_source(
      const CoreServices& services, LocalId account) const override {
    auto identity = quillpost_store::load_google_identity(services.store, account);
    if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
    // A grant made through another registration cannot be refreshed by this build's.
    if (!*identity || !services.google || (*identity)->client_id != services.google->registration().client_id)
      return std::unexpected(
          provider_error_to_core(provider::ProviderError::auth(provider::AuthError::SignInRequired)));
    return std::make_shared<google_oauth::GoogleStateStore>(
        services.google, google_oauth::GoogleIdentity{(*identity)->subject, (*identity)->email});
  }

  std::expected<TokenProviderContext, CoreError> provider_context(const CoreServices& services,
                                                                  LocalId account) const override {
    auto context = QP_TRY(AccountServices::provider_context(services, account));
    // The provider's records are kept under the Gmail provider's keys.
    context.state = std::make_shared<MicrosoftStateStore>(services.store, *services.blocking_pool, account,
                                                          StateStoreFlavour::google());
    return context;
  }

  std::shared_ptr<quillpost_platform::AsyncMutex> sign_in_lock(const CoreServices& services) const override {
    return services.google_sign_in_lock;
  }

  asio::awaitable<std::expected<void, CoreError>> forget_sign_in(CoreServices services,
                                                                 LocalId account) const override {
    return forget_google_grant(std::move(services), account);
  }

  asio::awaitable<std::expected<void, CoreError>> require_deletion_permission(
      Core core, LocalId account) const override {
    return google_accounts::require_deletion_permission(std::move(core), account);
  }
};

}  // namespace

std::shared_ptr<const accounts::AccountServices> gmail_account_services() {
  return std::make_shared<const GmailServices>();
}

}  // namespace quillpost_core::google_accounts
