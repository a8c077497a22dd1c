#include "quillpost_core/sign_in/migration_services.hpp"

#include <utility>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::google_accounts {

using quillpost_contracts::model::AccountKind;

std::expected<std::shared_ptr<const accounts::AccountServicesRegistry>, CoreError> migration_account_services(
    const accounts::AccountServicesRegistry& program,
    const google_oauth::GoogleClientRegistration* registration) {
  auto services = std::make_shared<accounts::AccountServicesRegistry>(program);
  if (const auto* gmail = program.find_as<GmailServices>(AccountKind::Gmail); gmail != nullptr) {
    // A build without a Google client has nothing to build the migration's client over: Google sign-in
    // stays not configured there, as it is for the program.
    const auto main = gmail->sign_in().google();
    auto google = main != nullptr && registration != nullptr
                      ? QP_TRY(migration_sign_in(*main, *registration))
                      : std::make_shared<const GoogleAccounts>(nullptr);
    QP_CHECK(services->replace_kind(AccountKind::Gmail, gmail_account_services(std::move(google))));
  }
  if (const auto* graph = program.find_as<microsoft::GraphServices>(AccountKind::MicrosoftGraph);
      graph != nullptr && graph->sign_in() != nullptr) {
    QP_CHECK(services->replace_kind(
        AccountKind::MicrosoftGraph,
        microsoft::graph_account_services(microsoft::migration_sign_in(*graph->sign_in()))));
  }
  return services;
}

}  // namespace quillpost_core::google_accounts
