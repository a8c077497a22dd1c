#pragma once
// TCP and TLS for every mail connection (IMAP, POP3, SMTP).
//
// Every operation here runs its own deadline and never falls back from TLS to an unencrypted
// connection. A MailStream is bound to one strand; its owner drives it from one task at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_connection {

/// The root authorities that server certificates must chain to: the program's built-in list (the Mozilla
/// root program's TLS server-authentication roots, quillpost_net/tls/root_authorities.hpp; the operating
/// system's store is never read), or exactly the certificates a caller gives. There is no setting to
/// switch verification off or to pin certificates.
struct TrustAnchors {
  static TrustAnchors built_in() { return {}; }
  /// Only these root certificates, as one or more PEM "CERTIFICATE" blocks.
  static TrustAnchors certificates(std::string pem) { return TrustAnchors{std::move(pem)}; }

  /// The PEM blocks given; none for the built-in list.
  std::optional<std::string> pem;
};

/// Time limits of the transport steps. The defaults are the product's; tests shorten them.
struct TransportLimits {
  std::chrono::milliseconds connect{15'000};  // name resolution and TCP
  std::chrono::milliseconds tls_handshake{15'000};
  /// The most bytes the TLS layer may take from the connection, counted from its opening (the handshake's
  /// records included); a read past it fails, and so does the handshake. 0: no bound.
  std::uint64_t receive_budget = 0;
  /// The clock every deadline of a connection runs on; null means the system clock.
  quillpost_platform::Clock* clock = nullptr;
};

/// The TLS client configuration shared (read-only) by the handshakes that use it: TLS 1.3 and 1.2,
/// AEAD suites with forward secrecy only, X25519MLKEM768 (where the TLS library has it)/X25519/P-256/
/// P-384, peer verification against the trust anchors with the host name or
/// IP address, no client certificate, no ALPN.
class MailTlsConfig {
 public:
  struct Impl;
  explicit MailTlsConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

/// Builds the mail TLS configuration. Error: `Protocol` "Mail TLS configuration is unavailable".
std::expected<MailTlsConfig, quillpost_contracts::provider::ProviderError> mail_tls_config(
    const TrustAnchors& anchors);

/// A byte stream to a mail server: plain TCP or TLS over TCP, behind one interface.
class MailStream {
 public:
  struct Impl;
  explicit MailStream(std::unique_ptr<Impl> impl);
  MailStream(MailStream&&) noexcept;
  MailStream& operator=(MailStream&&) noexcept;
  ~MailStream();

  /// Reads what is available (at least one byte). A clean close is an error (asio::error::eof).
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> into);
  boost::asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::byte> bytes);
  /// Closes the socket at once; pending operations complete with an error. Safe to call twice.
  void close();
  bool is_tls() const;
  /// Bytes received on the connection so far, from its opening: over TLS the encrypted records (the
  /// handshake included), not the data they carry.
  std::uint64_t bytes_received() const;
  boost::asio::any_io_executor executor() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// The `Network` texts of a connection that never reached the mail server.
inline constexpr std::string_view kServerUnreachable =
    "Mail server could not be reached. Check the hostname and your network connection.";
inline constexpr std::string_view kServerConnectTimedOut = "Mail server connection timed out";

/// Opens a TCP connection to `address` within `limits.connect`. The stream's executor is a new strand on
/// the caller's executor.
/// Errors (`Network`): kServerConnectTimedOut; kServerUnreachable for every other failure (no address,
/// a refused or failed connection).
boost::asio::awaitable<std::expected<MailStream, quillpost_contracts::provider::ProviderError>> connect_tcp(
    ServerAddress address, TransportLimits limits = {});

/// Runs the TLS client handshake over the plain stream `tcp` (taken over) with the host of `address` as
/// the server name (an IP address is checked as an address and gets no SNI).
/// Errors: `Protocol` "Invalid mail TLS hostname" / "Mail TLS configuration is unavailable";
/// `Network` "Mail TLS negotiation timed out" / "Mail TLS negotiation failed";
/// `Tls` "Check the server hostname and certificate. Encryption was not disabled." for every refused
/// certificate (unknown issuer, expired, another name, a bad signature).
boost::asio::awaitable<std::expected<MailStream, quillpost_contracts::provider::ProviderError>> negotiate_tls(
    MailStream tcp, ServerAddress address, TrustAnchors anchors, TransportLimits limits = {});

/// Why a TLS handshake failed, for callers that map it themselves (SMTP).
enum class TlsFailure : std::uint8_t { InvalidName, Config, Certificate, TimedOut, Other };

/// negotiate_tls with the raw failure kind instead of the provider error.
boost::asio::awaitable<std::expected<MailStream, TlsFailure>> handshake_tls(MailStream tcp, std::string host,
                                                                            TrustAnchors anchors,
                                                                            TransportLimits limits);

/// True for an IPv4 or IPv6 address text.
bool is_ip_address(std::string_view host);
/// A host name that TLS can carry as a DNS server name.
bool is_valid_dns_name(std::string_view host);

/// What the SMTP client is started with.
struct SmtpClientSettings {
  std::string connect_address;  // "host:port", "[v6]:port"
  std::string tls_server_name;  // the host without brackets
  bool implicit_tls = false;
  std::string client_name = "localhost";
  TrustAnchors anchors;
};

/// Error: that of mail_tls_config, unchanged.
std::expected<SmtpClientSettings, quillpost_contracts::provider::ProviderError> smtp_client_settings(
    const ServerAddress& address, const TrustAnchors& anchors);

}  // namespace quillpost_connection
