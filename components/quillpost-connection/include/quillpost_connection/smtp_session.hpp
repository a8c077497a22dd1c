#pragma once
// SMTP connection and sign-in (EHLO, implicit TLS or STARTTLS, AUTH PLAIN then LOGIN).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_connection/transport.hpp"
#include "quillpost_connection/wire/smtp_reply.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_connection {

/// Time limits of the SMTP steps. The whole conversation, from connecting to the accepted AUTH, has one
/// limit; each step also has its own, and each command of the signed-in session has `command`.
struct SmtpLimits {
  TransportLimits transport;                             // TCP 15 s, TLS handshake 15 s
  std::chrono::milliseconds greeting{30'000};            // waiting for the 220 greeting
  std::chrono::milliseconds command{30'000};             // each command with its reply, sign-in included
  std::chrono::milliseconds sign_in{8'000};              // all of the connection and sign-in
  std::chrono::milliseconds unencrypted_sign_in{8'000};  // all of a `Plain` connection's sign-in
};

/// Why the SMTP client failed.
enum class SmtpFailure : std::uint8_t {
  AuthenticationFailed,  // the server refused the sign-in
  NoSupportedMechanism,  // neither PLAIN nor LOGIN offered
  TlsCertificate,        // the TLS layer refused the server's certificate
  Other,                 // connection, reply, STARTTLS, TLS or time-limit failures
};

/// Auth sign-in required / Unsupported "SMTP server authentication method" / Tls "Check the SMTP
/// hostname and certificate. Encryption was not disabled." / Network "SMTP connection failed. Check the
/// hostname, encryption support and network connection."
quillpost_contracts::provider::ProviderError map_smtp_error(SmtpFailure failure);

/// A signed-in SMTP connection. Dropping it closes the connection without QUIT.
class SmtpSession {
 public:
  struct Impl;
  explicit SmtpSession(std::unique_ptr<Impl> impl);
  SmtpSession(SmtpSession&&) noexcept;
  SmtpSession& operator=(SmtpSession&&) noexcept;
  ~SmtpSession();

  /// Sends one command line (CRLF added) and reads its reply within the command limit (30 s). A line
  /// holding CR, LF or NUL is not sent (`Other`).
  boost::asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> command(
      std::string line);
  /// Sends raw bytes (message data) within the command limit.
  boost::asio::awaitable<std::expected<void, SmtpFailure>> send_raw(std::string bytes);
  /// Sends raw bytes within `limit` (message data, whose time grows with its size).
  boost::asio::awaitable<std::expected<void, SmtpFailure>> send_raw(std::string bytes,
                                                                    std::chrono::milliseconds limit);
  /// Reads one reply within the command limit.
  boost::asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> read_reply();
  /// Reads one reply within `limit`.
  boost::asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> read_reply(
      std::chrono::milliseconds limit);
  /// QUIT, waiting at most `limit` for the reply; the outcome is ignored and the connection closed.
  boost::asio::awaitable<void> quit(std::chrono::milliseconds limit);
  bool is_tls() const;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Connects to `address`, secures the connection as its type demands, greets with EHLO "localhost" and
/// signs in with the password credentials. Only the password form signs in; any other is `Auth`
/// before anything is sent. A `Plain` connection not signed in within `unencrypted_sign_in` fails with
/// Network "SMTP sign-in timed out"; any other connection not signed in within `sign_in` fails as the
/// SMTP client's time limit does (map_smtp_error). Other errors go through map_smtp_error.
boost::asio::awaitable<std::expected<SmtpSession, quillpost_contracts::provider::ProviderError>> connect_smtp(
    ServerAddress address, quillpost_contracts::support::Credentials credentials, TrustAnchors anchors,
    SmtpLimits limits = {});

}  // namespace quillpost_connection
