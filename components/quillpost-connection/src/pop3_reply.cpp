/*
 * Collects one POP3 reply line from pieces of input, under a size limit, and turns a status line
 * into success or an error.
 */
#include "quillpost_connection/wire/pop3_reply.hpp"

namespace quillpost_connection::wire {

using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;

// Returns how many bytes it took, line feed included; bytes behind it stay with the caller. From
// "+OK\r\n12" it takes 5. A piece that would pass the limit is refused before anything is
// appended.
std::expected<std::size_t, ProviderError> Pop3LineReader::take(std::string_view available) {
  const auto lf = available.find('\n');
  const std::size_t n = lf == std::string_view::npos ? available.size() : lf + 1;
  if (line_.size() + n > limit_) return std::unexpected(ProviderError::too_large(limit_));
  line_.append(available.substr(0, n));
  return n;
}

std::expected<void, ProviderError> pop3_status(std::string_view command, std::string_view line) {
  if (line.starts_with("+OK")) return {};
  if (line.starts_with("-ERR")) {
    if (command.starts_with("USER ") || command.starts_with("PASS "))
      return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
    return std::unexpected(ProviderError::protocol("POP3 server does not support the requested operation"));
  }
  return std::unexpected(ProviderError::protocol("Invalid POP3 response"));
}

}  // namespace quillpost_connection::wire
