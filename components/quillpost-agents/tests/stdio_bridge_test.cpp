// The stdio bridge against a scripted agent server on loopback: the bytes of the two requests it sends, and
// how it reads the server's answers.
#include "quillpost_agents/transport/stdio_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillpost_agents/transport/discovery.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"
#include "temp_directory.hpp"

namespace quillpost_agents::transport {
namespace {

using nlohmann::json;

const std::string kKey(64, 'e');

// Serves one bridge exchange: proves the key for the identity request, records both requests, then answers
// the forwarded one with the scripted bytes and closes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // Wakes an accept that no bridge connection will answer.
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Read only after the session ended (the bridge reads the answer after the server wrote it all).
  const std::string& identity_request() const { return identity_request_; }
  const std::string& forwarded_request() const { return forwarded_request_; }
  const std::string& challenge() const { return challenge_; }

 private:
  // One request: its head, and as many body bytes as its Content-Length says.
  std::string read_request(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t body = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body = std::stoul(request.substr(at + 16));
      }
      if (head_end != std::string::npos && request.size() >= head_end + 4 + body) return request;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return request;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    identity_request_ = read_request(fd);
    const std::string prefix = "GET /identity/";
    if (identity_request_.starts_with(prefix)) challenge_ = identity_request_.substr(prefix.size(), 64);
    const std::string proof = json{{"proof", server_proof(kKey, challenge_)}}.dump();
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(proof.size()) + "\r\n\r\n" + proof);
    forwarded_request_ = read_request(fd);
    send_all(fd, answer_);
    ::close(fd);
  }

  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string identity_request_;
  std::string forwarded_request_;
  std::string challenge_;
};

const std::string kPing = R"({"method":"ping","jsonrpc":"2.0","id":7})";

// The one answer line of a session that forwards a ping to `server`.
json forward_ping(const ScriptedServer& server, const testing::TempDirectory& dir,
                  const std::string& token = "tok-1") {
  EXPECT_TRUE(write_discovery_file(dir.path(), Discovery{1, server.port(), kKey}));
  std::istringstream in(kPing + "\n");
  std::ostringstream out;
  EXPECT_TRUE(bridge_session(in, out, (dir.path() / kDiscoveryFileName).string(), token));
  std::istringstream lines(out.str());
  std::string line;
  std::getline(lines, line);
  return json::parse(line, nullptr, false);
}

std::string ok_answer(std::string_view length_header, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(length_header) + "\r\n\r\n" + std::string(body);
}

TEST(StdioBridge, SendsTheIdentityRequestAndTheForwardedRequestByteForByte) {
  const testing::TempDirectory dir("qp-bridge");
  const std::string result = R"({"id":7,"jsonrpc":"2.0","result":{}})";
  ScriptedServer server(ok_answer("Content-Length: " + std::to_string(result.size()), result));
  EXPECT_EQ(forward_ping(server, dir), json::parse(result));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.identity_request(), "GET /identity/" + server.challenge() + " HTTP/1.1\r\nHost: " + host +
                                           "\r\nConnection: keep-alive\r\n\r\n");
  // The body is the request written again compactly, its members in the order of their names.
  const std::string body = R"({"id":7,"jsonrpc":"2.0","method":"ping"})";
  EXPECT_EQ(server.forwarded_request(),
            "POST /request HTTP/1.1\r\nHost: " + host +
                "\r\nAuthorization: Bearer tok-1\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(StdioBridge, PassesOnAnyTokenOfVisibleTextAndRefusesOthersWithoutConnecting) {
  const std::string body = R"({"id":7,"jsonrpc":"2.0","result":{}})";
  const std::string answer = ok_answer("Content-Length: " + std::to_string(body.size()), body);
  for (const std::string& token : {std::string("!"), std::string(512, '~'), std::string("a:b/c")}) {
    const testing::TempDirectory dir("qp-bridge");
    ScriptedServer server(answer);
    EXPECT_EQ(forward_ping(server, dir, token), json::parse(body)) << token;
    EXPECT_NE(server.forwarded_request().find("\r\nAuthorization: Bearer " + token + "\r\n"),
              std::string::npos);
  }
  for (const std::string& token :
       {std::string(), std::string(513, 'a'), std::string("a b"), std::string("a\x7f")}) {
    const testing::TempDirectory dir("qp-bridge");
    ScriptedServer server(answer);
    EXPECT_EQ(forward_ping(server, dir, token),
              jsonrpc_error(7, -32001, "QUILLPOST_AGENT_TOKEN is missing or invalid"))
        << token;
    EXPECT_EQ(server.identity_request(), "") << "nothing reaches the server";
  }
}

TEST(StdioBridge, ReadsTheServersAnswerAsTheAgentServerWritesIt) {
  const std::string body = R"({"id":7,"jsonrpc":"2.0","result":{}})";
  const std::string length = std::to_string(body.size());
  struct Case {
    const char* name;
    std::string answer;
    const char* error;  // null: the answer is the body
  };
  const std::vector<Case> cases = {
      {"plain length", ok_answer("Content-Length: " + length, body), nullptr},
      {"length with a plus", ok_answer("Content-Length: +" + length, body), nullptr},
      {"length name in other case", ok_answer("content-LENGTH:  " + length + " ", body), nullptr},
      {"two plus signs", ok_answer("Content-Length: ++" + length, body), "Invalid response length"},
      {"blank after the plus", ok_answer("Content-Length: + " + length, body), "Invalid response length"},
      {"negative length", ok_answer("Content-Length: -1", body), "Invalid response length"},
      {"length past 64 bits", ok_answer("Content-Length: 18446744073709551616", body),
       "Invalid response length"},
      {"two lengths", ok_answer("Content-Length: " + length + "\r\nContent-Length: " + length, body),
       "Repeated response length"},
      {"no length", ok_answer("X-Other: 1", body), "Invalid Quillpost response size"},
      {"length past 16 MiB", ok_answer("Content-Length: 16777217", body), "Invalid Quillpost response size"},
      {"chunked", ok_answer("Transfer-Encoding: chunked\r\nContent-Length: " + length, body),
       "Unsupported Quillpost response encoding"},
      {"status line without reason", "HTTP/1.1 200\r\nContent-Length: " + length + "\r\n\r\n" + body,
       "Quillpost denied the request. Check the grant and reconnect in Settings."},
      {"another status", "HTTP/1.1 202 Accepted\r\nContent-Length: " + length + "\r\n\r\n" + body,
       "Quillpost denied the request. Check the grant and reconnect in Settings."},
      {"header without colon", ok_answer("Content-Length " + length, body), "Invalid Quillpost response"},
      {"body cut short", ok_answer("Content-Length: 999", body), "early eof"},
      {"body not JSON", ok_answer("Content-Length: 5", "{oops"), "Invalid Quillpost JSON response"},
      {"nothing at all", "", "Quillpost closed the connection"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "Incomplete Quillpost response"},
      {"status line only, then the end", "HTTP/1.1 200 OK\r\n", "Incomplete Quillpost response"},
      // The status line is judged before any header is read.
      {"refusal cut short", "HTTP/1.1 403 Forbidden",
       "Quillpost denied the request. Check the grant and reconnect in Settings."},
      {"refusal with a header that is not UTF-8", "HTTP/1.1 403 Forbidden\r\nX-Other: \xff\r\n\r\n",
       "Quillpost denied the request. Check the grant and reconnect in Settings."},
      {"refusal with an overlong head",
       "HTTP/1.1 403 Forbidden\r\nX-Other: " + std::string(9000, 'a') + "\r\n\r\n",
       "Quillpost denied the request. Check the grant and reconnect in Settings."},
      {"status line not UTF-8", "HTTP/1.1 200 \xff\r\nContent-Length: " + length + "\r\n\r\n" + body,
       "Invalid Quillpost response"},
      {"head of 8192 bytes",
       ok_answer("X-Other: " + std::string(8192 - 48 - length.size(), 'a') + "\r\nContent-Length: " + length,
                 body),
       nullptr},
      {"head of 8193 bytes",
       ok_answer("X-Other: " + std::string(8193 - 48 - length.size(), 'a') + "\r\nContent-Length: " + length,
                 body),
       "Agent message exceeds the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDirectory dir("qp-bridge");
    ScriptedServer server(c.answer);
    const json answer = forward_ping(server, dir);
    if (c.error == nullptr) {
      EXPECT_EQ(answer, json::parse(body));
    } else {
      EXPECT_EQ(answer, jsonrpc_error(7, -32001, c.error));
    }
  }
}

TEST(DiscoveryFile, ReadsTheRecordInEitherFormAndRefusesEveryOtherFile) {
  const testing::TempDirectory dir("qp-discovery");
  const std::string key = std::string(32, 'a') + std::string(32, 'F');
  struct Case {
    const char* name;
    std::string text;
    ::mode_t mode;
    const char* error;  // null: read as version 1, port 4711 and the key
  };
  const std::vector<Case> cases = {
      {"object", R"({"version":1,"port":4711,"server_key":")" + key + R"("})", 0600, nullptr},
      {"members in another order", R"({"server_key":")" + key + R"(","port":4711,"version":1})", 0600,
       nullptr},
      {"array of the members in order", R"([1,4711,")" + key + R"("])", 0600, nullptr},
      {"array of two", R"([1,4711])", 0600, "Invalid agent discovery file"},
      {"array of four", R"([1,4711,")" + key + R"(",0])", 0600, "Invalid agent discovery file"},
      {"another version", R"({"version":2,"port":4711,"server_key":")" + key + R"("})", 0600,
       "Unsupported agent discovery file"},
      {"port zero", R"({"version":1,"port":0,"server_key":")" + key + R"("})", 0600,
       "Unsupported agent discovery file"},
      {"short key", R"({"version":1,"port":4711,"server_key":"abc"})", 0600,
       "Unsupported agent discovery file"},
      {"readable by others", R"({"version":1,"port":4711,"server_key":")" + key + R"("})", 0644,
       "Agent discovery file is not private"},
      {"over 4096 bytes", std::string(4097, ' '), 0600, "Invalid agent discovery file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / kDiscoveryFileName;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.mode));
    const auto read = read_discovery_file(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->version, 1);
      EXPECT_EQ(read->port, 4711);
      EXPECT_EQ(read->server_key, key);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  EXPECT_EQ(read_discovery_file("bridge.json").error(), "Agent discovery path must be absolute");
}

}  // namespace
}  // namespace quillpost_agents::transport
