#pragma once
// Shared account settings as they travel between devices, for the publishing and the import.

#include <expected>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::configuration {

/// Reads and checks the value of a shared account record: exactly the six settings members, the
/// rules for settings from another device, the cleartext allowance by its rule. Errors: `Invalid` with the
/// shared-settings texts, `Json` (a member of the wrong type).
std::expected<quillpost_contracts::support::AccountSettings, StoreError> decode_shared_account(
    const nlohmann::json& value);

}  // namespace quillpost_store::configuration
