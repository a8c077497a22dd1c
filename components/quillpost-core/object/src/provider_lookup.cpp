/*
 * Picks an account's provider: the local folders account gets the one the core holds, another
 * account the session its scheduler keeps, without building one here.
 */
#include "quillpost_core/object/provider_lookup.hpp"

#include "quillpost_core/object/sync_scheduler.hpp"

namespace quillpost_core {

std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
provider_for_account(const Core& core, quillpost_contracts::identity::LocalId account) {
  if (account == core.local_folders()) {
    return core.local_folders_provider();
  }
  return core.scheduler().account_session(account);
}

}  // namespace quillpost_core
