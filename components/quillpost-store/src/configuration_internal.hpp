#pragma once
// Shared account settings as they travel between devices, for the publishing and the import.

#include <expected>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::configuration {

/// Reads and checks the value of a shared account record: exactly the six settings members, the
/// rules for settings from another device, and no cleartext allowance. Errors: `Invalid` with the
/// shared-settings texts, `Json` (a member of the wrong type).
std::expected<quillpost_contracts::support::AccountSettings, StoreError> decode_shared_account(
    const nlohmann::json& value);

/// The settings without this device's cleartext allowance, which never leaves it.
nlohmann::json without_allowance(nlohmann::json settings);

}  // namespace quillpost_store::configuration
