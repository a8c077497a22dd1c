/*
 * Hands requests for an account's token source or provider context to the services of its kind, so
 * no per-kind branches are needed here.
 */
#include "quillpost_core/object/accounts/token_sources.hpp"

#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"

namespace quillpost_core::accounts {

namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;

std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> account_token_source(
    const CoreServices& services, LocalId account, AccountKind kind) {
  return services_of(services, kind).token_source(services, account);
}

// The caller supplies the kind, which is not checked against the account here; the result or error
// comes back unchanged.
std::expected<TokenProviderContext, CoreError> account_token_context(const CoreServices& services,
                                                                     LocalId account, AccountKind kind) {
  return services_of(services, kind).provider_context(services, account);
}

}  // namespace quillpost_core::accounts
