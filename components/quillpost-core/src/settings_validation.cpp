/*
 * Checks account settings before they are used and keeps the permission for unencrypted
 * connections tied to what was entered. validate_account_settings does the full check and stops at
 * the first error; check_server_hosts turns bare host entries into URL entries on a copy and
 * passes that copy to it.
 */
#include "quillpost_core/account_setup/settings_validation.hpp"

#include "quillpost_contracts/provider/account_kind_registry.hpp"

#include <algorithm>
#include <array>

namespace quillpost_core::account_setup {

namespace support = quillpost_contracts::support;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::provider::behaviour_of;

std::expected<void, CoreError> validate_account_settings(const support::AccountSettings& settings) {
  // Built-in kinds are refused before any field is looked at.
  if (behaviour_of(settings.kind).built_in)
    return std::unexpected(protocol_error(support::kLocalFoldersExists));
  if (!support::is_valid_account_email(settings.email))
    return std::unexpected(protocol_error(support::kInvalidEmail));
  const bool plain_allowed = support::unencrypted_allowed(settings);
  for (const auto& [key, value] : settings.endpoints) {
    if (key == support::kEndpointAllowUnencrypted) {
      // The allowance entry is a permission, not a server URL: it is refused when
      // unencrypted_allowed says no and otherwise skips the URL check.
      if (!plain_allowed) return std::unexpected(protocol_error(support::kInvalidAllowance));
      continue;
    }
    if (auto checked = support::check_server_url(key, value, settings.kind, plain_allowed); !checked)
      return std::unexpected(protocol_error(checked.error()));
  }
  return {};
}

std::expected<void, CoreError> check_server_hosts(const support::AccountSettings& settings) {
  struct HostKey {
    std::string_view host_key;
    std::string_view url_key;
    std::string_view placeholder;
  };
  static constexpr std::array<HostKey, 3> kHostKeys = {{
      {support::kEndpointImapHost, support::kEndpointImapUrl, "imaps://server.invalid:443"},
      {support::kEndpointPop3Host, support::kEndpointPop3Url, "pop3s://server.invalid:443"},
      {support::kEndpointSmtpHost, support::kEndpointSmtpUrl, "smtps://server.invalid:443"},
  }};
  // Works on a copy, so the caller's host entries are not replaced by placeholders.
  support::AccountSettings copy = settings;
  for (const auto& key : kHostKeys) {
    auto found = copy.endpoints.find(std::string(key.host_key));
    if (found == copy.endpoints.end()) continue;
    copy.endpoints.erase(found);
    if (!support::host_key_fits(key.host_key, copy.kind))
      return std::unexpected(protocol_error(support::kHostKindMismatch));
    copy.endpoints.insert_or_assign(std::string(key.url_key), std::string(key.placeholder));
  }
  return validate_account_settings(copy);
}

support::AccountSettings keep_user_allowance(support::AccountSettings confirmed,
                                             const support::AccountSettings& entered) {
  const std::string key(support::kEndpointAllowUnencrypted);
  // Erased first so that an allowance found in confirmed alone is dropped; emplace would also
  // leave an existing entry unchanged.
  confirmed.endpoints.erase(key);
  if (const auto* allowance = entered.endpoint(support::kEndpointAllowUnencrypted)) {
    confirmed.endpoints.emplace(key, *allowance);
  }
  return confirmed;
}

}  // namespace quillpost_core::account_setup
