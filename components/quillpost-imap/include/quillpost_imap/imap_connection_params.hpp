#pragma once
// What an IMAP session and an SMTP submission of an IMAP account are opened with.

#include <chrono>
#include <cstdint>
#include <string>

#include "quillpost_connection/server_address.hpp"
#include "quillpost_connection/transport.hpp"

namespace quillpost_imap {

/// Copied by value. Holds the account password: never log or print it.
struct ImapConnectionParams {
  std::string username;
  std::string password;
  std::string imap_host;
  std::string smtp_host;
  std::uint16_t imap_port = 0;
  std::uint16_t smtp_port = 0;
  quillpost_connection::ConnectionType smtp_connection_type =
      quillpost_connection::ConnectionType::ImplicitTls;
  quillpost_connection::ConnectionType imap_connection_type =
      quillpost_connection::ConnectionType::ImplicitTls;

  friend bool operator==(const ImapConnectionParams&, const ImapConnectionParams&) = default;
};

/// Time limits of the IMAP steps. The defaults are the product's; tests shorten them.
struct ImapLimits {
  quillpost_connection::TransportLimits transport;
  std::chrono::milliseconds starttls{15'000};
  std::chrono::milliseconds login{20'000};
  std::chrono::milliseconds capability{8'000};
  std::chrono::milliseconds logout{2'000};
  /// Each command of a mail operation (SELECT, SEARCH, FETCH of headers and flags, STORE, ...).
  std::chrono::milliseconds command{60'000};
  /// Commands that carry a whole message (FETCH of a body, APPEND): messages reach 100 MiB.
  std::chrono::milliseconds transfer{900'000};
};

}  // namespace quillpost_imap
