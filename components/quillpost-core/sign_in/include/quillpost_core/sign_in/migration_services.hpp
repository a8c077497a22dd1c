#pragma once
// The sign-ins of a migration instance, which only reads what it moves.

#include <expected>
#include <memory>

#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::google_oauth {
struct GoogleClientRegistration;
}

namespace quillpost_core::google_accounts {

/// The account services of a migration instance (a core opened with `CoreOptions::migration_registration`):
/// the program's `program`, with Gmail signing in through `migration_sign_in` under `registration` (none, or
/// a program whose Gmail services keep no client parts, leaves Google sign-in not configured) and Microsoft
/// Graph through `microsoft::migration_sign_in`. Errors: those of `migration_sign_in` ("Migration requires
/// its own Google desktop registration" for the program's own client identifier, the client's
/// `config_invalid_error`).
std::expected<std::shared_ptr<const accounts::AccountServicesRegistry>, CoreError> migration_account_services(
    const accounts::AccountServicesRegistry& program,
    const google_oauth::GoogleClientRegistration* registration);

}  // namespace quillpost_core::google_accounts
