/*
 * Copies the program's registry, then applies the Google and after it the Microsoft migration
 * sign-in to the copy, so the registry passed in is not the object being changed; if either step
 * fails, the caller gets no registry.
 */
#include "quillpost_core/sign_in/migration_services.hpp"

#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::google_accounts {

std::expected<std::shared_ptr<const accounts::AccountServicesRegistry>, CoreError> migration_account_services(
    const accounts::AccountServicesRegistry& program,
    const google_oauth::GoogleClientRegistration* registration) {
  auto services = std::make_shared<accounts::AccountServicesRegistry>(program);
  QP_CHECK(use_migration_sign_in(*services, registration));
  QP_CHECK(microsoft::use_migration_sign_in(*services));
  return services;
}

}  // namespace quillpost_core::google_accounts
