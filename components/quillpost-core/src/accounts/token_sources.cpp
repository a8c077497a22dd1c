#include "quillpost_core/accounts/token_sources.hpp"

#include "quillpost_core/google_oauth/google_oauth.hpp"
#include "quillpost_core/microsoft/microsoft_accounts.hpp"
#include "quillpost_core/microsoft/microsoft_state_store.hpp"
#include "quillpost_store/google_accounts.hpp"
#include "quillpost_store/microsoft_accounts.hpp"

namespace quillpost_core::accounts {

namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;

std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> account_token_source(
    const CoreServices& services, LocalId account, AccountKind kind) {
  const CoreError sign_in_required =
      provider_error_to_core(provider::ProviderError::auth(provider::AuthError::SignInRequired));
  switch (kind) {
    case AccountKind::MicrosoftGraph:
      return microsoft::microsoft_token_source(services, account);
    case AccountKind::Gmail: {
      auto identity = quillpost_store::load_google_identity(services.store, account);
      if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
      // A grant made through another registration cannot be refreshed by this build's.
      if (!*identity || !services.google ||
          (*identity)->client_id != services.google->registration().client_id)
        return std::unexpected(sign_in_required);
      return std::make_shared<google_oauth::GoogleStateStore>(
          services.google, google_oauth::GoogleIdentity{(*identity)->subject, (*identity)->email});
    }
    default:
      return std::unexpected(provider_error_to_core(
          provider::ProviderError::unsupported("This account provider is not implemented yet")));
  }
}

std::expected<TokenProviderContext, CoreError> account_token_context(const CoreServices& services,
                                                                     LocalId account, AccountKind kind) {
  TokenProviderContext context;
  context.account = account;
  auto tokens = account_token_source(services, account, kind);
  if (!tokens) return std::unexpected(tokens.error());
  context.tokens = std::move(*tokens);
  if (kind == AccountKind::MicrosoftGraph) {
    auto identity = quillpost_store::accounts::load_microsoft_identity(services.store, account);
    if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
    if (*identity) context.user_id = (*identity)->user_id;
  }
  // The per-account provider records: Graph's under their own prefix, Gmail's under the Gmail provider's
  // keys.
  context.state = std::make_shared<MicrosoftStateStore>(
      services.store, *services.blocking_pool, account,
      kind == AccountKind::Gmail ? StateStoreFlavour::google() : StateStoreFlavour{});
  return context;
}

}  // namespace quillpost_core::accounts
