// The account services of Microsoft Graph accounts: their Microsoft grant's tokens and user id, their
// provider records, and the forgetting of the grant when an account goes.

#include "quillpost_core/object/account_state_store.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core::microsoft {

namespace asio = boost::asio;
namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;

std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> GraphServices::token_source(
    const CoreServices& services, LocalId account) const {
  return microsoft_token_source(services, sign_in_, account);
}

// The base class builds the context first and its failure ends the call; the Microsoft user id and
// a state store bound to this account are then added on top.
std::expected<TokenProviderContext, CoreError> GraphServices::provider_context(const CoreServices& services,
                                                                               LocalId account) const {
  auto context = QP_TRY(AccountServices::provider_context(services, account));
  auto identity = quillpost_store::accounts::load_microsoft_identity(services.store, account);
  if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
  // An account without a stored Microsoft identity is no error here: user_id keeps what the base
  // context gave it. microsoft_token_source, by contrast, refuses such an account.
  if (*identity) context.user_id = (*identity)->user_id;
  // The pool is dereferenced here, so the services must carry one before a context is asked for.
  context.state = std::make_shared<MicrosoftStateStore>(services.store, *services.blocking_pool, account);
  return context;
}

std::string_view GraphServices::provider_context_stopped_text() const {
  return "Microsoft sign-in returned an invalid response";
}

// The services travel by value, because forget_microsoft_grant goes on using them after it has
// suspended.
asio::awaitable<std::expected<void, CoreError>> GraphServices::forget_sign_in(CoreServices services,
                                                                              LocalId account) const {
  return forget_microsoft_grant(std::move(services), sign_in_, account);
}

// The sign-in settings are shared, not copied, so token sources made through this object take
// their refresh gate from the same MicrosoftAccounts.
std::shared_ptr<const accounts::AccountServices> graph_account_services(
    std::shared_ptr<const MicrosoftAccounts> sign_in) {
  return std::make_shared<const GraphServices>(std::move(sign_in));
}

}  // namespace quillpost_core::microsoft
