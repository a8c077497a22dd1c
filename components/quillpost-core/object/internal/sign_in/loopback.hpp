#pragma once
// The loopback receiver of the browser sign-ins (Google and Microsoft): it waits on a listener bound to
// 127.0.0.1 for the one redirect that carries the sign-in's answer, checks each request strictly (loopback
// peer, one GET head per connection, exact Host, its own path, its own state), answers the browser with a
// short plain-text page and hands back the first code or refusal. Also the PKCE pair and state tokens.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillpost_core::sign_in {

/// What one callback request carried.
enum class CallbackKind : std::uint8_t { Code, Denied, Invalid };
struct CallbackOutcome {
  CallbackKind kind = CallbackKind::Invalid;
  std::string code;
};

/// The rules of one sign-in's callback.
struct CallbackRules {
  /// The exact Host header expected: "127.0.0.1:{port}" or "localhost:{port}".
  std::string host;
  /// The callback path, compared byte for byte.
  std::string path;
  /// The state sent in the authorization address.
  std::string state;
  /// Google's codes are visible ASCII only; Microsoft's may hold other characters except controls and
  /// white space.
  bool ascii_code = true;
  /// The body of the 200 answer.
  std::string success_body;
};

/// Reads the callback's query: no name twice, the state equal to the expected one (compared through
/// SHA-256 digests), then either "error" (non-empty, without "code": Denied) or a "code" of 1 to 2048
/// acceptable characters.
CallbackOutcome parse_callback_query(std::string_view query, const CallbackRules& rules);

/// Judges one complete request head (the bytes read up to and including the blank line; nothing may
/// follow it) by the rules.
CallbackOutcome judge_request(std::string_view bytes, const CallbackRules& rules);

/// Serves connections on `listener` one at a time until a request carries a code or a refusal.
/// Non-loopback peers are closed without an answer; invalid requests get 400 and are forgotten.
/// Errors: false when accepting fails. Cancelled by the caller's cancellation slot.
boost::asio::awaitable<std::expected<CallbackOutcome, bool>> receive_callback(
    boost::asio::ip::tcp::acceptor* listener, CallbackRules rules);

/// A listening socket on 127.0.0.1 at a port the system chooses; none when it cannot be opened.
std::unique_ptr<boost::asio::ip::tcp::acceptor> open_loopback_listener(
    const boost::asio::any_io_executor& executor);

/// Unpadded base64url of `count` cryptographically random bytes.
std::string random_token(std::size_t count);
/// The PKCE S256 challenge of a verifier: unpadded base64url of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);

}  // namespace quillpost_core::sign_in
