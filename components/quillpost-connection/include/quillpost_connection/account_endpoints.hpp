#pragma once
// The incoming and outgoing servers of an account's stored settings, as the mail accounts that read over
// one protocol and send over SMTP (IMAP, POP3) read them when they connect.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_connection {

struct AccountEndpoints {
  ServerAddress incoming;
  ServerAddress smtp;
};

// `protocol` is "imap" or "pop3"; `missing` the text when its URL is absent ("Missing IMAP server").
// Errors (Protocol): `missing`, "Missing SMTP server", those of parse_server_address; UnencryptedConnection
// for a plain server without "allow_unencrypted" = "true".
inline std::expected<AccountEndpoints, quillpost_contracts::provider::ProviderError> account_endpoints(
    const quillpost_contracts::support::AccountSettings& settings, std::string_view protocol,
    std::string_view missing) {
  using quillpost_contracts::provider::ProviderError;
  const auto incoming_url = settings.endpoints.find(std::string(protocol) + "_url");
  if (incoming_url == settings.endpoints.end())
    return std::unexpected(ProviderError::protocol(std::string(missing)));
  auto incoming = QP_TRY(parse_server_address(incoming_url->second, protocol));
  const auto smtp_url = settings.endpoints.find("smtp_url");
  if (smtp_url == settings.endpoints.end())
    return std::unexpected(ProviderError::protocol("Missing SMTP server"));
  auto smtp = QP_TRY(parse_server_address(smtp_url->second, "smtp"));
  const auto allow = settings.endpoints.find("allow_unencrypted");
  const bool allowed = allow != settings.endpoints.end() && allow->second == "true";
  if (!allowed &&
      (incoming.connection_type == ConnectionType::Plain || smtp.connection_type == ConnectionType::Plain)) {
    return std::unexpected(ProviderError::unencrypted_connection("mail"));
  }
  return AccountEndpoints{std::move(incoming), std::move(smtp)};
}

}  // namespace quillpost_connection
