#pragma once
// The POP3 client's lowest layer (RFC 1939 with the STLS upgrade of RFC 2595): one open connection, the
// reading of single lines and multi-line answers, commands with their status line, QUIT, and signing in.
//
// Every operation runs on the connection's strand under its own deadline; a failed or timed-out
// operation leaves the session at an unknown point of the dialogue, so callers drop it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_connection/transport.hpp"
#include "quillpost_connection/wire/pop3_reply.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_pop3 {

using quillpost_contracts::provider::ProviderError;
template <class T>
using Pop3Result = std::expected<T, ProviderError>;

/// What a POP3 session (and the account's SMTP submission) is opened with. Holds the account password:
/// never log or print it.
struct Pop3ConnectionParams {
  quillpost_connection::ServerAddress pop3_server;
  quillpost_connection::ServerAddress smtp_server;
  quillpost_contracts::support::Credentials credentials;
};

/// Time limits of the POP3 steps. The defaults are the product's; tests shorten them or move the clock.
struct Pop3Limits {
  quillpost_connection::TransportLimits transport;
  std::chrono::milliseconds command{8'000};     // write, flush and status line
  std::chrono::milliseconds multiline{30'000};  // command, status line and every data line
  std::chrono::milliseconds quit{2'000};
  std::chrono::milliseconds sign_in{20'000};  // the whole of connect_pop3
};

inline constexpr std::size_t kPop3BufferSize = 8192;
inline constexpr std::size_t kPop3StatusLineLimit = quillpost_connection::wire::kPop3ReplyLineLimit;

/// One open POP3 connection, owned by one task, carrying one command at a time. Dropping it closes the
/// connection without QUIT.
class Pop3Session {
 public:
  struct Impl;
  explicit Pop3Session(quillpost_connection::MailStream stream, Pop3Limits limits = {});
  Pop3Session(Pop3Session&&) noexcept;
  Pop3Session& operator=(Pop3Session&&) noexcept;
  ~Pop3Session();

  bool is_tls() const;
  /// Bytes received and not yet consumed.
  std::size_t buffered() const;
  const Pop3Limits& limits() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// One line through the session's buffer, its LF (and any CR before it) included; at most `limit`
/// bytes. Errors: `Network` "POP3 connection interrupted", "POP3 server closed the connection";
/// `TooLarge` carrying `limit`.
boost::asio::awaitable<Pop3Result<std::string>> read_line(Pop3Session* session, std::size_t limit);

/// Writes `command` and CRLF, reads the status line and answers it when it begins "+OK".
/// Errors: those of read_line; `Network` "POP3 command failed", "POP3 command timed out"; `Protocol`
/// "Invalid POP3 response", "POP3 server does not support the requested operation" (a "-ERR" to any
/// command but USER and PASS); `Auth` sign-in required (a "-ERR" to USER or PASS).
boost::asio::awaitable<Pop3Result<std::string>> send_command(Pop3Session* session, std::string command);

/// send_command, then the data lines up to the terminating "." line, dot-unstuffed, their line endings
/// kept, at most `budget` bytes in all. Errors: those of send_command and read_line; `TooLarge`
/// carrying the budget; `Network` "POP3 response timed out".
boost::asio::awaitable<Pop3Result<std::string>> fetch_multiline(Pop3Session* session, std::string command,
                                                                std::size_t budget);

/// Sends STLS on the plain connection and secures it with TLS for `server`'s host; nothing the server sent
/// after its answer is kept. Errors: those of send_command; `Protocol` "Unexpected POP3 data before TLS
/// upgrade", "Invalid POP3 TLS hostname", "Mail TLS configuration is unavailable"; `Tls` "Check the POP3
/// hostname and certificate. Encryption was not disabled."; `Network` "POP3 TLS negotiation failed".
boost::asio::awaitable<Pop3Result<void>> upgrade_to_tls(Pop3Session* session,
                                                        quillpost_connection::ServerAddress server,
                                                        quillpost_connection::TrustAnchors anchors);

/// Sends QUIT and waits for its answer at most the QUIT limit, then closes the connection. Never fails.
boost::asio::awaitable<void> quit(Pop3Session* session);

/// Connects, secures (implicit TLS or STLS), reads the greeting and signs in with USER and PASS, all
/// within `limits.sign_in`. Errors: those of the TCP connect and TLS negotiation, read_line and
/// send_command; `Protocol` "Invalid POP3 greeting", "Unexpected POP3 data before TLS upgrade", "Invalid
/// POP3 TLS hostname", "Enter a valid POP3 username and password"; `Tls` "Check the POP3 hostname and
/// certificate. Encryption was not disabled."; `Network` "POP3 TLS negotiation failed", "POP3 sign-in
/// timed out"; `Auth` sign-in required for credentials that are not a user name and password.
boost::asio::awaitable<Pop3Result<Pop3Session>> connect_pop3(Pop3ConnectionParams params,
                                                             quillpost_connection::TrustAnchors anchors,
                                                             Pop3Limits limits = {});

/// Runs `task` (an operation on `session`) on the session's strand with a deadline of `limit` that
/// closes the connection; when the deadline passed, the result is `Network` `timeout_text`.
boost::asio::awaitable<Pop3Result<void>> within_limit(Pop3Session* session, std::chrono::milliseconds limit,
                                                      std::string timeout_text,
                                                      boost::asio::awaitable<Pop3Result<void>> task);

}  // namespace quillpost_pop3
