#pragma once
// The provider of a stored account, for the work that reaches every account alike (jobs, transfers).

#include <expected>
#include <memory>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core {

/// For the Local Folders account a new provider over the core's store (never one of the provider
/// factory); for every other account its live session from the sync scheduler. Errors: the scheduler's
/// errors for other accounts.
std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
provider_for_account(const Core& core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core
