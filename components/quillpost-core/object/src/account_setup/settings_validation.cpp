/*
 * Runs the shared settings check under a chosen host key policy, turning its error into a protocol
 * error, and separately carries the entry under kEndpointAllowUnencrypted from the entered
 * settings into the confirmed ones.
 */
#include "quillpost_core/object/account_setup/settings_validation.hpp"

namespace quillpost_core::account_setup {

namespace support = quillpost_contracts::support;

namespace {
std::expected<void, CoreError> checked(const support::AccountSettings& settings,
                                       support::HostKeys host_keys) {
  if (auto result = support::check_account_settings(settings, host_keys); !result)
    return std::unexpected(protocol_error(result.error()));
  return {};
}
}  // namespace

std::expected<void, CoreError> validate_account_settings(const support::AccountSettings& settings) {
  return checked(settings, support::HostKeys::refused);
}

std::expected<void, CoreError> check_server_hosts(const support::AccountSettings& settings) {
  return checked(settings, support::HostKeys::accepted);
}

support::AccountSettings keep_user_allowance(support::AccountSettings confirmed,
                                             const support::AccountSettings& entered) {
  const std::string key(support::kEndpointAllowUnencrypted);
  // Erasing first drops an allowance that only the confirmed settings hold, so the result has one
  // exactly when the user entered it, and with the entered value.
  confirmed.endpoints.erase(key);
  if (const auto* allowance = entered.endpoint(support::kEndpointAllowUnencrypted)) {
    confirmed.endpoints.emplace(key, *allowance);
  }
  return confirmed;
}

}  // namespace quillpost_core::account_setup
