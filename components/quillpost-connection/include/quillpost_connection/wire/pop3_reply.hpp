#pragma once
// POP3 replies (RFC 1939 section 3) apart from the connection: one reply line up to its LF within a limit,
// and what a status line says. The POP3 account's sessions and the account probes read their replies with
// these, each feeding the bytes its own buffer holds.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_connection::wire {

/// The longest greeting or status line, line ending included.
inline constexpr std::size_t kPop3ReplyLineLimit = 8192;

/// One line: the bytes up to and including the first LF (a CR before it stays part of the line), at most
/// `limit` bytes in all.
class Pop3LineReader {
 public:
  explicit Pop3LineReader(std::size_t limit) : limit_(limit) {}
  /// Takes the bytes of `available` up to and including the first LF (all of them when there is none) and
  /// answers how many it took. Errors: `TooLarge` carrying the limit once the line would be longer, checked
  /// before anything is copied.
  std::expected<std::size_t, quillpost_contracts::provider::ProviderError> take(std::string_view available);
  /// Whether the line has its LF.
  bool complete() const { return !line_.empty() && line_.back() == '\n'; }
  std::string& line() { return line_; }

 private:
  std::size_t limit_;
  std::string line_;
};

/// What the status line `line` says to `command`: success when it begins with "+OK" (nothing after it is
/// examined). Errors: `Auth` (sign-in required) for "-ERR" to a command beginning "USER " or "PASS ",
/// Protocol "POP3 server does not support the requested operation" for "-ERR" to any other, Protocol
/// "Invalid POP3 response" for anything else.
std::expected<void, quillpost_contracts::provider::ProviderError> pop3_status(std::string_view command,
                                                                              std::string_view line);

}  // namespace quillpost_connection::wire
