/*
 * Receives the browser's redirect at the end of a sign-in on a local TCP port and turns it into a
 * code, a denial or an invalid outcome. open_loopback_listener makes the listener, and
 * receive_callback then accepts connections one at a time. Each request head is read under limits
 * of time and size, judged by judge_request and parse_callback_query, and answered before the
 * connection closes. An invalid request gets a 400 answer and the wait goes on; a code or a denial
 * ends it. random_token and pkce_challenge make the encoded values for the sign-in request.
 */
#include "sign_in/loopback.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <map>
#include <stdexcept>
#include <variant>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"
#include "sign_in/text.hpp"

namespace quillpost_core::sign_in {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kChunk = 1024;
constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kMaxCode = 2048;

CallbackOutcome invalid() { return {}; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The size limit counts bytes in both modes. With ascii set, the letter é fails on its first byte
// 0xC3; without it, the decoded U+00E9 lies above the refused control range and passes.
bool acceptable_code(std::string_view code, bool ascii) {
  if (code.empty() || code.size() > kMaxCode) return false;
  if (ascii) {
    for (char c : code) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x21 || byte > 0x7E) return false;
    }
    return true;
  }
  auto chars = quillpost_platform::unicode::decode_utf8(code);
  if (!chars) return false;
  for (char32_t c : *chars) {
    if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || quillpost_platform::unicode::is_white_space(c)) return false;
  }
  return true;
}

// Decoded form bytes as text: each ill-formed part of a UTF-8 sequence (the longest start of a sequence that
// could still have been well formed, or one byte) becomes U+FFFD.
std::string form_text(std::string_view bytes) {
  namespace unicode = quillpost_platform::unicode;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // A length of zero means that no well-formed sequence starts here.
    if (const std::size_t length = unicode::utf8_sequence_length(bytes, i); length != 0) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The number of continuation bytes the lead byte calls for. It stays zero for a byte that
    // cannot start a sequence, which is then replaced alone.
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    if (lead >= 0xE0 && lead <= 0xEF) need = 2;
    if (lead >= 0xF0 && lead <= 0xF4) need = 3;
    // The second byte has a tighter range after these four leads: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::size_t used = 1;
    // For E2 82 41, need is 2: 82 fits and used becomes 2, then 41 is below 80 and stops the loop.
    // One U+FFFD replaces the first two bytes, and 41 is read afresh as the letter A.
    while (used <= need && i + used < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + used]);
      if (next < low || next > high) break;
      // The tighter range applies to the second byte alone, so later ones go back to 80 to BF.
      low = 0x80;
      high = 0xBF;
      ++used;
    }
    unicode::append_utf8(out, U'\uFFFD');
    i += used;
  }
  return out;
}

bool loopback_peer(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

std::string answer_text(const CallbackOutcome& outcome, const CallbackRules& rules) {
  // A denial is a valid callback too, so the browser gets status 200 and the success body for it.
  const bool ok = outcome.kind != CallbackKind::Invalid;
  const std::string body = ok ? rules.success_body : "Invalid sign-in callback.";
  std::string text = ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
  text += "Content-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n";
  return text + body;
}

// Reads the request head within two seconds: up to the first blank line, in pieces of 1024 bytes, at most
// 8192 bytes. An empty result means the request was not readable.
asio::awaitable<std::string> read_head(tcp::socket* socket) {
  auto& clock = quillpost_platform::SystemClock::instance();
  // One deadline covers the whole head, so a client that sends a byte at a time does not gain time
  // with each piece.
  const auto deadline = clock.steady_now() + std::chrono::seconds(2);
  std::string buffer;
  std::array<char, kChunk> chunk{};
  for (;;) {
    const auto now = clock.steady_now();
    if (now >= deadline) co_return std::string{};
    boost::system::error_code read_error;
    // The wait is cut to the time left. A timeout shows as an empty result, while a socket error
    // lands in read_error instead of being thrown.
    auto read = co_await quillpost_platform::with_timeout(
        clock, deadline - now,
        socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, read_error)));
    if (!read) co_return std::string{};
    const std::size_t n = *read;
    if (read_error || n == 0) co_return std::string{};
    buffer.append(chunk.data(), n);
    // Checked before the search for the blank line, so 8193 bytes are refused even if the head
    // ended earlier. The buffer can briefly reach 8192 + 1024 = 9216 bytes.
    if (buffer.size() > kMaxHead) co_return std::string{};
    // The whole buffer is searched because the blank line may be split between two pieces. Bytes
    // after it are returned as well, and judge_request refuses them.
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) co_return buffer;
  }
}

// Writes the answer within a second, then closes the connection.
asio::awaitable<void> write_answer(tcp::socket* socket, std::string text) {
  boost::system::error_code write_error;
  // Whether the answer went out or its second ran out, the connection is closed the same way.
  (void)co_await quillpost_platform::with_timeout(
      quillpost_platform::SystemClock::instance(), std::chrono::seconds(1),
      asio::async_write(*socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, write_error)));
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

}  // namespace

// The checks run in a fixed order: duplicates, state, error, then code. A denial therefore needs
// the right state just as a code does.
CallbackOutcome parse_callback_query(std::string_view query, const CallbackRules& rules) {
  std::map<std::string, std::string> pairs;
  for (auto& [name, value] : quillpost_net::form::decode(query)) {
    // Names are compared after decoding, and a repeat of any name spoils the query:
    // "code=a&c%6Fde=b" is refused as two codes.
    if (!pairs.emplace(form_text(name), form_text(value)).second) return invalid();
  }
  auto state = pairs.find("state");
  namespace identity = quillpost_contracts::identity;
  if (state == pairs.end() ||
      identity::fingerprint_of(state->second) != identity::fingerprint_of(rules.state))
    return invalid();
  auto code = pairs.find("code");
  if (auto error = pairs.find("error"); error != pairs.end()) {
    // An answer carrying both an error and a code contradicts itself, and an empty error says
    // nothing, so neither counts as a denial.
    if (code != pairs.end() || error->second.empty()) return invalid();
    return CallbackOutcome{.kind = CallbackKind::Denied, .code = {}};
  }
  if (code == pairs.end() || !acceptable_code(code->second, rules.ascii_code)) return invalid();
  return CallbackOutcome{.kind = CallbackKind::Code, .code = code->second};
}

// Accepts a single complete GET request without a body, addressed to the expected host and
// callback path. A departure at any step makes the request invalid, and the query is looked at
// last.
CallbackOutcome judge_request(std::string_view bytes, const CallbackRules& rules) {
  const auto blank = bytes.find("\r\n\r\n");
  // The blank line must be the very end. In "GET / HTTP/1.1" followed by the blank line it is
  // found at 14, and 14 + 4 equals the size of 18; one byte more and the request is refused.
  if (blank == std::string_view::npos || blank + 4 != bytes.size()) return invalid();
  if (!quillpost_platform::unicode::decode_utf8(bytes)) return invalid();
  std::string_view head = bytes.substr(0, blank);
  std::vector<std::string_view> lines;
  // Adds a line before testing for the end, so there is at least one and front() below is valid.
  // The lines are views into the caller's bytes.
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  // Request line: exactly "GET", the target and "HTTP/1.1", one space apart.
  const std::string_view request_line = lines.front();
  const auto first = request_line.find(' ');
  // A missing first space carries over as npos, so the check below covers both missing spaces.
  const auto second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos)
    return invalid();
  if (request_line.substr(0, first) != "GET" || request_line.substr(second + 1) != "HTTP/1.1")
    return invalid();
  const std::string_view target = request_line.substr(first + 1, second - first - 1);
  // A target starting with two slashes would resolve as a new host rather than as a path.
  if (target.empty() || target.front() != '/' || target.starts_with("//")) return invalid();

  std::optional<std::string_view> host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return invalid();
    const std::string name = ascii_lower(lines[i].substr(0, colon));
    const std::string_view value = trim(lines[i].substr(colon + 1));
    // These two headers would announce a body. A content length of exactly "0" is the one form let
    // through.
    if (name == "transfer-encoding") return invalid();
    if (name == "content-length" && value != "0") return invalid();
    if (name == "host") {
      if (host) return invalid();
      host = value;
    }
  }
  // The value must equal rules.host exactly, letter case and any port included. A missing Host
  // header is refused as well.
  if (!host || *host != rules.host) return invalid();
  // The target is read as a URL against the callback address, as a browser's URL parser reads it: it
  // must name the callback itself (the same origin and path, no fragment).
  namespace url = quillpost_net::url;
  const auto callback = url::parse("http://" + rules.host + rules.path);
  if (!callback) return invalid();
  const auto resolved = url::resolve(*callback, target);
  if (!resolved || !url::same_origin(*resolved, *callback) || resolved->path != callback->path ||
      resolved->fragment)
    return invalid();
  // A target without a query is passed on as an empty one, which fails for lack of a state.
  return parse_callback_query(resolved->query.value_or(std::string()), rules);
}

// Stray requests, such as a browser asking for an icon, do not end the wait. The function sets no
// overall time limit; the error value false means that accepting failed, for instance because the
// listener was closed.
asio::awaitable<std::expected<CallbackOutcome, bool>> receive_callback(tcp::acceptor* listener,
                                                                       CallbackRules rules) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(false);
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    // Peers that are not local are dropped without an answer.
    if (peer_error || !loopback_peer(peer)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::string head = co_await read_head(&socket);
    const CallbackOutcome outcome = head.empty() ? invalid() : judge_request(head, rules);
    co_await write_answer(&socket, answer_text(outcome, rules));
    if (outcome.kind != CallbackKind::Invalid) co_return outcome;
  }
}

std::unique_ptr<tcp::acceptor> open_loopback_listener(const boost::asio::any_io_executor& executor) {
  auto listener = std::make_unique<tcp::acceptor>(executor);
  boost::system::error_code error;
  listener->open(tcp::v4(), error);
  if (!error) listener->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), error);
  if (!error) listener->listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) return nullptr;
  return listener;
}

// The count is of random bytes, not of characters in the result, which is longer once encoded. If
// the generator fails this throws, so no token is made from the zero-filled buffer.
std::string random_token(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
  return base64url(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  const auto digest = quillpost_contracts::identity::fingerprint_of(verifier);
  // The raw digest bytes are encoded; encoding a hexadecimal text of the digest would give a
  // different challenge.
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size()));
}

}  // namespace quillpost_core::sign_in
