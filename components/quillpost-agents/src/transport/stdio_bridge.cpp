/*
 * Relays JSON-RPC messages, one per line, from an input stream to the local server over HTTP and
 * writes the answers back as lines. The session loop answers malformed or premature messages
 * itself and hands the rest to an exchange, which opens a fresh loopback connection, has the
 * server prove that it knows the discovery key, and then posts the message with the token on that
 * same connection. One deadline covers the whole exchange. The entry point checks arguments and
 * environment first, then runs the session on a blocking thread and turns its result into an exit
 * code.
 */
#include "quillpost_agents/transport/stdio_bridge.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/discovery.hpp"
#include "quillpost_agents/transport/http_request.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_agents::transport {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Counts the line feed too, as bridge_session tests the size before it appends each character.
constexpr std::size_t kMaxLineBytes = 8'388'608;
constexpr std::string_view kUsage = "Usage: Quillpost --agent-stdio --discovery <absolute discovery file>";

// The connection token as the bridge passes it on: 1 to 512 visible ASCII bytes. Whether it names a grant is
// the server's to say.
bool is_token_text(std::string_view token) {
  if (token.empty() || token.size() > 512) return false;
  // Spaces, CR and LF fall outside this range, so a token cannot end the Authorization line that
  // exchange builds around it.
  return std::ranges::all_of(token, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// A Content-Length value: decimal digits only, one leading "+" allowed, within 64 unsigned bits.
std::expected<std::uint64_t, std::string> response_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  // An empty value, or a lone "+", is caught before front() is read. "+12" gives 12, while "++12"
  // still starts with a sign after one is removed and is refused.
  if (value.empty() || value.front() < '0' || value.front() > '9' || error != std::errc() ||
      end != value.data() + value.size()) {
    return std::unexpected(std::string("Invalid response length"));
  }
  return n;
}

// One TCP connection of an exchange, every wait bounded by the exchange's deadline.
class ServerConnection {
 public:
  // The deadline is a fixed point in time, so the connect, both requests and both answers draw on
  // the same allowance.
  explicit ServerConnection(Clock::time_point deadline) : deadline_(deadline) {}
  ~ServerConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor; a copy would close it a second time.
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Connects to the loopback address without blocking. Call it once, before send or read_response,
  // since it stores the descriptor they use.
  std::expected<void, std::string> open(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return {};
    if (errno != EINPROGRESS) return std::unexpected(std::string(std::strerror(errno)));
    if (!wait(POLLOUT)) return std::unexpected(timed_out());
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    // poll reports a socket as writable after a failed connect as well; SO_ERROR tells the two
    // outcomes apart.
    if (error != 0) return std::unexpected(std::string(std::strerror(error)));
    return {};
  }

  std::expected<void, std::string> send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes a connection closed by the other side return an error here instead of
      // raising SIGPIPE, which would by default end the process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(POLLOUT)) return std::unexpected(timed_out());
        continue;
      }
      return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
  }

  // Reads one answer: status 200 only, a Content-Length of at most 16 MiB, a JSON body. The status line is
  // judged before any header is read, so a refusal is reported as one whatever follows it.
  std::expected<json, std::string> read_response() {
    auto status = QP_TRY(read_head_line(kMaxHeadBytes));
    if (!status) return std::unexpected(std::string("Quillpost closed the connection"));
    if (!quillpost_platform::unicode::is_utf8(*status))
      return std::unexpected(std::string("Invalid Quillpost response"));
    // The status line counts towards the head budget. No line read is longer than its limit, so
    // kMaxHeadBytes - used stays at zero or above.
    std::size_t used = status->size();
    if (!without_line_ends(*status).starts_with("HTTP/1.1 200 ")) {
      return std::unexpected(
          std::string("Quillpost denied the request. Check the grant and reconnect in Settings."));
    }
    std::optional<std::uint64_t> length;
    for (;;) {
      auto line = QP_TRY(read_head_line(kMaxHeadBytes - used));
      if (!line) return std::unexpected(std::string("Incomplete Quillpost response"));
      used += line->size();
      if (*line == "\r\n") break;
      const std::string_view text = without_line_ends(*line);
      const std::size_t colon = text.find(':');
      if (!quillpost_platform::unicode::is_utf8(*line) || colon == std::string_view::npos)
        return std::unexpected(std::string("Invalid Quillpost response"));
      std::string name(text.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = text.substr(colon + 1);
      while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
      if (name == "transfer-encoding")
        return std::unexpected(std::string("Unsupported Quillpost response encoding"));
      if (name == "content-length") {
        // A second length is refused even when it equals the first.
        if (length) return std::unexpected(std::string("Repeated response length"));
        length = QP_TRY(response_length(value));
      }
    }
    if (!length || *length > kMaxResponseBodyBytes)
      return std::unexpected(std::string("Invalid Quillpost response size"));
    // The reads for the head may already have brought in part or all of the body, so only the
    // missing bytes are awaited.
    while (pending_.size() < *length) {
      auto more = QP_TRY(fill());
      if (!more) return std::unexpected(std::string("early eof"));
    }
    const std::string body = pending_.substr(0, *length);
    // Bytes beyond this body stay in the buffer, where the next read_response on the connection
    // begins.
    pending_.erase(0, *length);
    json value = quillpost_contracts::json::parse_limited_or_discarded(body);
    if (value.is_discarded()) return std::unexpected(std::string("Invalid Quillpost JSON response"));
    return value;
  }

 private:
  static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  }

  // A head line without the CR LF pairs that end it.
  static std::string_view without_line_ends(std::string_view line) {
    while (line.ends_with("\r\n")) line.remove_suffix(2);
    return line;
  }

  // The next line of the head, its line feed included, of at most `limit` bytes: the bytes gathered so far
  // when the stream ends without one, none when nothing is left.
  std::expected<std::optional<std::string>, std::string> read_head_line(std::size_t limit) {
    for (;;) {
      const std::size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        // The limit includes the line feed: with a limit of 10, a line feed at index 9 is accepted
        // and one at index 10 is refused.
        if (feed + 1 > limit) return std::unexpected(std::string(http_texts::kOverSize));
        std::string line = pending_.substr(0, feed + 1);
        pending_.erase(0, feed + 1);
        return line;
      }
      // Stops a line that has no line feed yet from growing the buffer until the deadline.
      if (pending_.size() > limit) return std::unexpected(std::string(http_texts::kOverSize));
      auto more = QP_TRY(fill());
      if (!more) {
        if (pending_.empty()) return std::optional<std::string>();
        // Emptying the buffer makes the next call report the end of the stream, so a head that
        // breaks off is reported as incomplete.
        return std::optional<std::string>(std::exchange(pending_, std::string()));
      }
    }
  }

  static std::string timed_out() {
    return "Quillpost request timed out. Check operation status before retrying a mutation.";
  }

  // Waits until the socket has an event or the deadline passes. An interrupted poll starts again
  // with the time that is left, not with the full allowance.
  bool wait(short events) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      // The cast drops fractions, so less than one millisecond counts as expired. It also keeps a
      // negative value from poll, which would take it as waiting without limit.
      if (left <= 0) return false;
      pollfd entry{fd_, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      // Errors and hang-ups arrive here too; the send, recv or SO_ERROR query that follows reports
      // them.
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // More bytes into `pending_`: true, or false at the end of the stream.
  std::expected<bool, std::string> fill() {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      // recv is tried first and the wait comes only when nothing is there, so data that has
      // already arrived costs no poll.
      if (errno == EAGAIN || errno == EINTR) {
        if (!wait(POLLIN)) return std::unexpected(timed_out());
        continue;
      }
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }

  Clock::time_point deadline_;
  int fd_ = -1;
  // Bytes received but not yet consumed. Head lines and bodies are both cut from its front, so
  // they must be read in stream order.
  std::string pending_;
};

// Forwards one request: discovery, identity proof, then the message.
std::expected<json, std::string> exchange(const std::string& discovery_path, const std::string& token,
                                          const json& message) {
  // Read again for each message, so a changed port or key takes effect with the next one, without
  // restarting the bridge.
  auto discovery = read_discovery_file(discovery_path);
  if (!discovery)
    return std::unexpected(std::string("Open Quillpost and enable this connection in Settings."));
  ServerConnection connection(Clock::now() + std::chrono::seconds(60));
  if (!is_token_text(token))
    return std::unexpected(std::string("QUILLPOST_AGENT_TOKEN is missing or invalid"));
  QP_CHECK(connection.open(discovery->port));
  // A fresh challenge for each exchange keeps a proof recorded earlier from matching.
  auto challenge = random_hex_token();
  if (!challenge) return std::unexpected(std::string("Agent entropy unavailable"));
  const std::string host = "127.0.0.1:" + std::to_string(discovery->port);
  QP_CHECK(connection.send("GET /identity/" + *challenge + " HTTP/1.1\r\nHost: " + host +
                           "\r\nConnection: keep-alive\r\n\r\n"));
  auto proof = QP_TRY(connection.read_response());
  const std::string expected = server_proof(discovery->server_key, *challenge);
  const auto proof_member = proof.is_object() ? proof.find("proof") : proof.end();
  // This must stay ahead of the second request: the token leaves the process only after the peer
  // has returned the digest that needs the server key.
  if (!proof.is_object() || proof_member == proof.end() || !proof_member->is_string() ||
      !constant_time_equal(proof_member->get_ref<const std::string&>(), expected)) {
    return std::unexpected(std::string("Quillpost server identity could not be verified"));
  }
  const std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
  // Refused here, an oversized message gets a clear error and none of it is sent.
  if (body.size() > kMaxRequestBodyBytes) return std::unexpected(std::string(http_texts::kRequestTooLarge));
  const std::string request =
      "POST /request HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  QP_CHECK(connection.send(request + body));
  return connection.read_response();
}

// An empty view counts as blank as well. bridge_session skips such lines without an answer.
bool all_ascii_space(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// JSON escapes line breaks inside strings, so each value fills exactly one line. An oversized
// value returns false before anything is written, and the flush hands the answer to the client at
// once.
bool write_line(std::ostream& out, const json& value) {
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxResponseBodyBytes) return false;
  out << text << '\n';
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

// Returns true when the input ends normally, and false on a read error, an overlong line or an
// answer that could not be written. The handshake has two steps: a successful initialize sets
// `initialized`, and the client's notification after it sets `ready`.
bool bridge_session(std::istream& in, std::ostream& out, const std::string& discovery_path,
                    const std::string& token) {
  bool initialized = false;
  bool ready = false;
  std::string line;
  while (true) {
    line.clear();
    char c = 0;
    bool any = false;
    while (in.get(c)) {
      any = true;
      if (line.size() + 1 > kMaxLineBytes) return false;
      line.push_back(c);
      if (c == '\n') break;
    }
    // Nothing was read, so the input is over. A last line without a line feed has set `any`; it is
    // handled as usual and the next round ends the loop.
    if (!any) return !in.bad();
    if (all_ascii_space(line)) continue;
    json message =
        quillpost_contracts::json::parse_limited_or_discarded(line, kMaxMessageNesting, kMaxMessageValues);
    if (message.is_discarded()) {
      if (!write_line(out, jsonrpc_error(nullptr, -32700, "Invalid JSON"))) return false;
      continue;
    }
    if (is_notification(message)) {
      const auto method = message.find("method");
      // The notification counts only after an accepted initialize. Like other notifications it is
      // neither forwarded nor answered.
      if (method != message.end() && *method == "notifications/initialized" && initialized) ready = true;
      continue;
    }
    const json id = message.is_object() && message.contains("id") ? message["id"] : json(nullptr);
    // A missing id has become null above and fails here together with an explicit null, a fraction
    // or an object.
    if (!message.is_object() || !(id.is_string() || id.is_number_integer()) || !message.contains("jsonrpc") ||
        message["jsonrpc"] != "2.0") {
      if (!write_line(out, jsonrpc_error(nullptr, -32600, "Invalid JSON-RPC request"))) return false;
      continue;
    }
    const std::string method = message.contains("method") && message["method"].is_string()
                                   ? message["method"].get<std::string>()
                                   : "";
    if (method == "initialize" && initialized) {
      if (!write_line(out, jsonrpc_error(id, -32600, "This connection is already initialized"))) return false;
      continue;
    }
    // Until the handshake is complete only ping and initialize reach the server; tools/list, for
    // example, gets this error.
    if (method != "ping" && method != "initialize" && !ready) {
      if (!write_line(out, jsonrpc_error(id, -32000, "Initialize the MCP connection first"))) return false;
      continue;
    }
    auto answer = exchange(discovery_path, token, message);
    // A failed exchange answers this one message and the session goes on, so the client can try
    // again once the app is running.
    if (!answer) {
      if (!write_line(out, jsonrpc_error(id, -32001, answer.error()))) return false;
      continue;
    }
    // An error answer leaves the flag unset, so the client may send initialize again.
    if (method == "initialize" && answer->is_object() && answer->contains("result")) initialized = true;
    if (!write_line(out, *answer)) return false;
  }
}

// Returns 2 for wrong arguments or environment, 1 when the runtime cannot start or the session
// fails, and 0 after a normal end. Messages go to standard error because standard output carries
// the protocol.
int run_stdio_bridge(const std::vector<std::string>& arguments) {
  std::optional<std::string> path;
  bool seen_discovery = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--agent-stdio") continue;
    if (arguments[i] == "--discovery" && !seen_discovery) {
      seen_discovery = true;
      // Takes the next argument as the path whatever it looks like. With "--discovery" in last
      // place the path stays unset and the check after the loop refuses it; a second "--discovery"
      // gets the usage text.
      if (i + 1 < arguments.size()) path = arguments[++i];
      continue;
    }
    std::cerr << kUsage << '\n';
    return 2;
  }
  if (!path || path->empty() || path->front() != '/') {
    std::cerr << "Quillpost agent requires an absolute --discovery path from Settings.\n";
    return 2;
  }
  const char* token = std::getenv("QUILLPOST_AGENT_TOKEN");
  // Absence and bad UTF-8 are settled here; length and characters are judged by is_token_text at
  // each exchange.
  if (token == nullptr || !quillpost_platform::unicode::is_utf8(token)) {
    std::cerr << "QUILLPOST_AGENT_TOKEN must be provided by the MCP client.\n";
    return 2;
  }
  // The optional lets the runtime be built inside the try block and still live until the function
  // returns.
  std::optional<quillpost_platform::Runtime> runtime;
  try {
    runtime.emplace(quillpost_platform::Runtime::Options{.io_threads = 2, .blocking_threads = 1});
  } catch (const std::exception&) {
    std::cerr << "Quillpost agent runtime could not start.\n";
    return 1;
  }
  std::ios::sync_with_stdio(false);
  // Copies the text, since the pointer from getenv can be invalidated by later changes to the
  // environment.
  const std::string token_text = token;
  // Standard input is read by blocking reads (a pipe or a file alike), on the runtime's blocking thread; the
  // main thread waits for the session's end.
  const bool served = runtime->block_on(
      runtime->blocking([&] { return bridge_session(std::cin, std::cout, *path, token_text); }));
  if (!served) {
    std::cerr << "Quillpost agent connection ended. Check the desktop app and connection settings.\n";
    return 1;
  }
  return 0;
}

}  // namespace quillpost_agents::transport
