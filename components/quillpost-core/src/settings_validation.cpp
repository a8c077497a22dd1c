#include "quillpost_core/account_setup/settings_validation.hpp"

#include "quillpost_contracts/provider/account_kind_registry.hpp"

#include <algorithm>
#include <array>

namespace quillpost_core::account_setup {

namespace support = quillpost_contracts::support;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::provider::behaviour_of;

namespace {

bool scheme_allowed(std::string_view scheme, std::string_view key, AccountKind kind, bool plain_allowed) {
  static constexpr std::array<std::string_view, 7> kSecure = {
      "https", "imaps", "pop3s", "smtps", "imap+starttls", "pop3+starttls", "smtp+starttls"};
  for (auto secure : kSecure) {
    if (scheme == secure) return true;
  }
  if (!plain_allowed) return false;
  const auto& plain = behaviour_of(kind).plain_endpoints;
  return std::find(plain.begin(), plain.end(), quillpost_contracts::provider::PlainEndpoint{key, scheme}) !=
         plain.end();
}

}  // namespace

std::expected<void, CoreError> validate_account_settings(const support::AccountSettings& settings) {
  if (behaviour_of(settings.kind).built_in)
    return std::unexpected(protocol_error(support::kLocalFoldersExists));
  if (!support::is_valid_account_email(settings.email))
    return std::unexpected(protocol_error(support::kInvalidEmail));
  const bool plain_allowed = support::unencrypted_allowed(settings);
  for (const auto& [key, value] : settings.endpoints) {
    if (key == support::kEndpointAllowUnencrypted) {
      if (!plain_allowed) return std::unexpected(protocol_error(support::kInvalidAllowance));
      continue;
    }
    auto url = support::parse_endpoint_url(value);
    if (!url) return std::unexpected(protocol_error(support::kInvalidServerUrl));
    if (!scheme_allowed(url->scheme, key, settings.kind, plain_allowed) || url->has_user_info ||
        url->has_query || url->has_fragment || url->host.empty()) {
      return std::unexpected(protocol_error(support::kServerUrlNotSafe));
    }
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
  support::AccountSettings copy = settings;
  for (const auto& key : kHostKeys) {
    auto found = copy.endpoints.find(std::string(key.host_key));
    if (found == copy.endpoints.end()) continue;
    copy.endpoints.erase(found);
    const auto& kind_keys = behaviour_of(copy.kind).host_keys;
    const bool fits = std::find(kind_keys.begin(), kind_keys.end(), key.host_key) != kind_keys.end();
    if (!fits) return std::unexpected(protocol_error(support::kHostKindMismatch));
    copy.endpoints.insert_or_assign(std::string(key.url_key), std::string(key.placeholder));
  }
  return validate_account_settings(copy);
}

support::AccountSettings keep_user_allowance(support::AccountSettings confirmed,
                                             const support::AccountSettings& entered) {
  const std::string key(support::kEndpointAllowUnencrypted);
  confirmed.endpoints.erase(key);
  if (const auto* allowance = entered.endpoint(support::kEndpointAllowUnencrypted)) {
    confirmed.endpoints.emplace(key, *allowance);
  }
  return confirmed;
}

}  // namespace quillpost_core::account_setup
