// The account services of Microsoft Graph accounts: their Microsoft grant's tokens and user id, their
// provider records, and the forgetting of the grant when an account goes.

#include "quillpost_core/accounts/account_services.hpp"
#include "quillpost_core/core.hpp"
#include "quillpost_core/microsoft/microsoft_accounts.hpp"
#include "quillpost_core/microsoft/microsoft_state_store.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"

namespace quillpost_core::microsoft {

namespace asio = boost::asio;
namespace provider = quillpost_contracts::provider;
using quillpost_contracts::identity::LocalId;

namespace {

class GraphServices final : public accounts::AccountServices {
 public:
  std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> token_source(
      const CoreServices& services, LocalId account) const override {
    return microsoft_token_source(services, account);
  }

  std::expected<TokenProviderContext, CoreError> provider_context(const CoreServices& services,
                                                                  LocalId account) const override {
    auto context = QP_TRY(AccountServices::provider_context(services, account));
    auto identity = quillpost_store::accounts::load_microsoft_identity(services.store, account);
    if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
    if (*identity) context.user_id = (*identity)->user_id;
    context.state = std::make_shared<MicrosoftStateStore>(services.store, *services.blocking_pool, account);
    return context;
  }

  std::shared_ptr<quillpost_platform::AsyncMutex> sign_in_lock(const CoreServices& services) const override {
    return services.microsoft_sign_in_lock;
  }

  asio::awaitable<std::expected<void, CoreError>> forget_sign_in(CoreServices services,
                                                                 LocalId account) const override {
    return forget_microsoft_grant(std::move(services), account);
  }
};

}  // namespace

std::shared_ptr<const accounts::AccountServices> graph_account_services() {
  return std::make_shared<const GraphServices>();
}

}  // namespace quillpost_core::microsoft
