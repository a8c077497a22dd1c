#include "quillpost_contracts/support/account_settings.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_net/url/url.hpp"
#include "text_rules_internal.hpp"

namespace quillpost_contracts::support {
namespace {

using model::AccountKind;
using provider::behaviour_of;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// Decimal digits only (leading zeros allowed) as a number up to 65535; none otherwise.
std::optional<std::uint32_t> parse_port_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) value = 65536;  // saturate: every longer number is out of range too
  }
  return value;
}

constexpr std::array<std::string_view, 7> kTlsSchemes{"https",         "imaps", "imap+starttls", "pop3s",
                                                      "pop3+starttls", "smtps", "smtp+starttls"};

bool is_tls_scheme(std::string_view scheme) {
  for (auto s : kTlsSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

/// The plain scheme accepted under `key` on `kind` when cleartext is allowed.
bool plain_scheme_fits(std::string_view scheme, std::string_view key, AccountKind kind) {
  const auto& plain = behaviour_of(kind).plain_endpoints;
  return std::find(plain.begin(), plain.end(), provider::PlainEndpoint{key, scheme}) != plain.end();
}

enum class UrlVerdict { ok, not_a_url, not_safe };

UrlVerdict url_verdict(std::string_view key, std::string_view value, AccountKind kind, bool plain_allowed) {
  auto url = parse_endpoint_url(value);
  if (!url) return UrlVerdict::not_a_url;
  const bool scheme_ok =
      is_tls_scheme(url->scheme) || (plain_allowed && plain_scheme_fits(url->scheme, key, kind));
  if (!scheme_ok || url->host.empty() || url->has_user_info || url->has_query || url->has_fragment) {
    return UrlVerdict::not_safe;
  }
  return UrlVerdict::ok;
}

bool is_host_key(std::string_view key) {
  return key == kEndpointImapHost || key == kEndpointPop3Host || key == kEndpointSmtpHost;
}

constexpr std::array<std::string_view, 15> kPortableKeys{
    kEndpointEwsUrl,       kEndpointJmapApi,        kEndpointImapUrl,         kEndpointSmtpUrl,
    kEndpointPop3Url,      kEndpointMeetUrl,        kEndpointDriveUrl,        kEndpointCaldavUrl,
    kEndpointPortalUrl,    kEndpointJmapUpload,     kEndpointJmapEvents,      kEndpointCarddavUrl,
    kEndpointJmapDownload, kEndpointJmapSessionUrl, kEndpointAllowUnencrypted};

bool is_portable_key(std::string_view key) {
  for (auto k : kPortableKeys) {
    if (k == key) return true;
  }
  return false;
}

constexpr std::size_t kMaxPortableUrlBytes = 2048;
constexpr std::size_t kMaxPortableEmailBytes = 320;
constexpr std::size_t kMaxDisplayNameBytes = 256;

}  // namespace

const std::string* AccountSettings::endpoint(std::string_view key) const {
  auto it = endpoints.find(std::string(key));
  return it == endpoints.end() ? nullptr : &it->second;
}

std::optional<EndpointUrl> parse_endpoint_url(std::string_view input) {
  auto read = quillpost_net::url::parse(input);
  if (!read) return std::nullopt;
  EndpointUrl url;
  url.scheme = std::move(read->scheme);
  if (read->host) url.host = std::move(*read->host);
  url.port = read->port;
  url.has_user_info = read->has_credentials();
  url.has_query = read->query.has_value();
  url.has_fragment = read->fragment.has_value();
  return url;
}

bool unencrypted_allowed(const AccountSettings& settings) {
  const auto* value = settings.endpoint(kEndpointAllowUnencrypted);
  return value && *value == "true" && !behaviour_of(settings.kind).plain_endpoints.empty();
}

bool is_valid_account_email(std::string_view email) {
  return email.find('@') != std::string_view::npos && !text_rules::has_control_character(email);
}

bool is_valid_account_name(std::string_view name) {
  return !text_rules::trim_white_space(name).empty() && name.size() <= kMaxDisplayNameBytes &&
         !text_rules::has_control_character(name);
}

bool is_valid_account_colour(std::string_view colour) { return text_rules::is_hex_colour(colour); }

std::expected<void, std::string_view> check_host_endpoint(std::string_view value) {
  std::string_view host = value;
  std::optional<std::string_view> port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos || close == 1) return std::unexpected(kHostOnly);
    for (char c : value.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::unexpected(kHostOnly);
    }
    const std::string_view after = value.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(kHostOnly);
      port = after.substr(1);
    }
  } else {
    const auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(kHostOnly);
    for (char c : host) {
      // Letters, digits, "-", "." and "_", and the bytes of internationalised names.
      const bool ok = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' ||
                      static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return std::unexpected(kHostOnly);
    }
    if (text_rules::has_control_character(host)) return std::unexpected(kHostOnly);
    std::size_t pos = 0;
    while (pos < host.size()) {
      auto c = text_rules::next_code_point(host, pos);
      if (!c) return std::unexpected(kHostOnly);
      if (text_rules::is_white_space(*c)) return std::unexpected(kHostOnly);
    }
  }
  if (port && !port->empty()) {
    for (char c : *port) {
      if (!is_digit(c)) return std::unexpected(kHostOnly);
    }
    auto number = parse_port_digits(*port);
    if (!number || *number < 1 || *number > 65535) return std::unexpected(kPortOutOfRange);
  }
  return {};
}

bool host_key_fits(std::string_view key, AccountKind kind) {
  const auto& keys = behaviour_of(kind).host_keys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::expected<void, std::string_view> check_server_url(std::string_view key, std::string_view value,
                                                       AccountKind kind, bool plain_allowed) {
  switch (url_verdict(key, value, kind, plain_allowed)) {
    case UrlVerdict::not_a_url:
      return std::unexpected(kInvalidServerUrl);
    case UrlVerdict::not_safe:
      return std::unexpected(kServerUrlNotSafe);
    case UrlVerdict::ok:
      break;
  }
  return {};
}

std::expected<void, std::string_view> check_account_settings(const AccountSettings& settings,
                                                             HostKeys host_keys) {
  // The host keys and the URL key each of them stands for, in the order their fit is checked.
  struct HostForm {
    std::string_view host_key;
    std::string_view url_key;
  };
  static constexpr std::array<HostForm, 3> kHostForms{{{kEndpointImapHost, kEndpointImapUrl},
                                                       {kEndpointPop3Host, kEndpointPop3Url},
                                                       {kEndpointSmtpHost, kEndpointSmtpUrl}}};
  const bool hosts_accepted = host_keys != HostKeys::refused;
  if (hosts_accepted) {
    for (const auto& form : kHostForms) {
      if (settings.endpoint(form.host_key) && !host_key_fits(form.host_key, settings.kind))
        return std::unexpected(kHostKindMismatch);
    }
  }
  if (behaviour_of(settings.kind).built_in) return std::unexpected(kLocalFoldersExists);
  if (!is_valid_account_email(settings.email)) return std::unexpected(kInvalidEmail);
  const auto named_by_host = [&](std::string_view url_key) {
    for (const auto& form : kHostForms) {
      if (form.url_key == url_key) return settings.endpoint(form.host_key) != nullptr;
    }
    return false;
  };
  const bool plain_allowed = unencrypted_allowed(settings);
  for (const auto& [key, value] : settings.endpoints) {
    if (key == kEndpointAllowUnencrypted) {
      if (!plain_allowed) return std::unexpected(kInvalidAllowance);
      continue;
    }
    if (hosts_accepted && is_host_key(key)) {
      if (host_keys == HostKeys::checked) {
        if (auto checked = check_host_endpoint(value); !checked) return checked;
      }
      continue;
    }
    // The server is named by its host key; this address is not the one that is used.
    if (hosts_accepted && named_by_host(key)) continue;
    if (auto checked = check_server_url(key, value, settings.kind, plain_allowed); !checked) return checked;
  }
  return {};
}

std::expected<AccountSettings, std::string_view> check_portable_account_settings(AccountSettings settings) {
  if (behaviour_of(settings.kind).built_in) return std::unexpected(kSharedInvalidSettings);
  const auto& email = settings.email;
  if (email.empty() || email.find('@') == std::string::npos || email.size() > kMaxPortableEmailBytes ||
      text_rules::has_control_character(email)) {
    return std::unexpected(kSharedInvalidSettings);
  }
  const auto& name = settings.display_name;
  if (text_rules::trim_white_space(name).empty() || name.size() > kMaxDisplayNameBytes ||
      text_rules::has_control_character(name)) {
    return std::unexpected(kSharedInvalidSettings);
  }
  if (!text_rules::is_hex_colour(settings.colour)) return std::unexpected(kSharedInvalidSettings);
  if (settings.sync_window.days() == std::uint16_t{0}) return std::unexpected(kSharedInvalidSettings);

  const bool allowance_valid = unencrypted_allowed(settings);
  for (const auto& [key, value] : settings.endpoints) {
    if (key == kEndpointAllowUnencrypted) {
      if (!allowance_valid) return std::unexpected(kSharedInvalidAllowance);
      continue;
    }
    if (!is_portable_key(key) || (key == kEndpointDriveUrl && !behaviour_of(settings.kind).drive_endpoint) ||
        value.size() > kMaxPortableUrlBytes) {
      return std::unexpected(kSharedUnsupportedEndpoint);
    }
    switch (url_verdict(key, value, settings.kind, allowance_valid)) {
      case UrlVerdict::not_a_url:
        return std::unexpected(kSharedInvalidUrl);
      case UrlVerdict::not_safe:
        return std::unexpected(kSharedUrlNotSafe);
      case UrlVerdict::ok:
        break;
    }
  }
  return settings;
}

std::expected<void, std::string_view> check_new_account_credentials(const Credentials& credentials) {
  if (const auto* password = credentials.if_password()) {
    const std::string_view username = password->username;
    if (!text_rules::code_point_count(username) || text_rules::is_blank(username) ||
        text_rules::has_control_character(username) || password->password.empty()) {
      return std::unexpected(kEnterUsernameAndPassword);
    }
  }
  return {};
}

}  // namespace quillpost_contracts::support
