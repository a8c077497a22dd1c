#pragma once
// Mail server endpoints: host, port and how the connection is secured, read from account settings.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_connection/mail_url.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_connection {

using quillpost_contracts::provider::ProviderError;

/// How a mail connection is secured. Stored as one byte; the numbers never change.
enum class ConnectionType : std::uint8_t {
  ImplicitTls = 0,  // TLS from the first byte ("imaps", "pop3s", "smtps")
  StartTls = 1,     // upgraded by the protocol's own command ("imap+starttls", ...)
  Plain = 2,        // unencrypted ("imap", "pop3", "smtp")
};

/// One mail server endpoint.
struct ServerAddress {
  std::string host;  // host name, IPv4 address, or IPv6 address without brackets
  std::uint16_t port = 0;
  ConnectionType connection_type = ConnectionType::ImplicitTls;

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

/// The endpoints one protocol of an account may connect to, best first.
struct EndpointCandidates {
  std::vector<ServerAddress> candidates;  // never empty
  bool allow_unencrypted = false;         // whether a Plain candidate may be used
};

/// True for exactly "imap", "pop3" and "smtp".
/// The protocol names of server addresses and their URL schemes.
inline constexpr std::string_view kImapProtocol = "imap";
inline constexpr std::string_view kPop3Protocol = "pop3";
inline constexpr std::string_view kSmtpProtocol = "smtp";

bool is_mail_protocol(std::string_view protocol);

/// The URL scheme of a connection type for a protocol: "imaps", "imap+starttls", "imap", ...
std::string url_scheme(std::string_view protocol, ConnectionType type);

/// The default port of a protocol and connection type (993/143/143, 995/110/110, 465/587/25).
std::uint16_t default_port(std::string_view protocol, ConnectionType type);

/// The URL text of an address: scheme, "://", host (bracketed when it holds a colon), ":" and port.
/// `parse_server_address` reads it back to the same address.
std::string url_text(std::string_view protocol, const ServerAddress& address);

/// The label of an unencrypted-connection refusal: "SMTP" for smtp, "incoming mail" otherwise.
ProviderError unencrypted_refusal(std::string_view protocol);

/// Reads one server URL for one protocol.
/// Errors (`Protocol`): "Invalid mail server address", "Unsupported mail connection type",
/// "Unsupported mail protocol", and those of `check_server_host`.
std::expected<ServerAddress, ProviderError> parse_server_address(std::string_view address,
                                                                 std::string_view protocol);

/// The common check of a parsed server URL; returns its host (IPv6 without brackets).
/// Errors (`Protocol`): "Enter a server hostname without a path or sign-in details",
/// "Enter a valid server hostname".
std::expected<std::string, ProviderError> check_server_host(const MailUrl& url);

/// The endpoints of one protocol from an account's `endpoints` map ("{protocol}_host" wins over
/// "{protocol}_url"; "allow_unencrypted" = "true" allows Plain).
/// Errors: `Protocol` with the texts of the host and URL checks, "Unsupported mail protocol",
/// "Enter both incoming and outgoing server hostnames"; `UnencryptedConnection` for a Plain URL
/// without the allowance.
std::expected<EndpointCandidates, ProviderError> endpoints_from_map(
    const std::map<std::string, std::string>& endpoints, std::string_view protocol);

}  // namespace quillpost_connection
