// The agent server over real loopback sockets: refusals, framing limits, the connection cap, the bridge
// route's identity proof and the receipts of mutations.

#include "quillpost_agents/transport/agent_server.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/discovery.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"
#include "quillpost_agents/transport/stdio_bridge.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_agents::transport {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillpost_core::CoreError;

std::atomic<int> mutation_runs{0};

boost::asio::awaitable<std::expected<json, CoreError>> echo_tool(json arguments, ToolContext /*context*/) {
  co_return arguments;
}

boost::asio::awaitable<std::expected<json, CoreError>> mutate_tool(json arguments, ToolContext /*context*/) {
  const int run = ++mutation_runs;
  json out = json::object();
  out["run"] = run;
  out["value"] = arguments.value("value", 0);
  co_return out;
}

// A tool that runs until the test lets it finish.
quillpost_platform::CancellationToken slow_tool_release;
std::atomic<int> slow_tool_runs{0};

boost::asio::awaitable<std::expected<json, CoreError>> slow_tool(json arguments, ToolContext /*context*/) {
  ++slow_tool_runs;
  co_await slow_tool_release.cancelled();
  co_return arguments;
}

boost::asio::awaitable<std::expected<json, CoreError>> failing_tool(json /*arguments*/,
                                                                    ToolContext /*context*/) {
  co_return std::unexpected(quillpost_core::core_error("NotFound", "No such draft", false));
}

// A blocking client socket of the test thread.
class Client {
 public:
  explicit Client(std::uint16_t port, bool connect_now = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that never answers fails the test rather than hanging it.
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect_now) connect();
  }
  bool connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Whether the server has closed the connection, without waiting.
  bool closed_by_server() const {
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  void send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early on refused input
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // One response whose head and Content-Length body have arrived.
  std::string read_response() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = out.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
        if (out.size() >= head_end + 4 + length) return out.substr(0, head_end + 4 + length);
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string head;
};

// The last answer of a connection: after the identity proof (a keep-alive answer), the answer that follows
// it.
Answer parse_answer(std::string raw) {
  if (const auto head_end = raw.find("\r\n\r\n");
      head_end != std::string::npos &&
      raw.substr(0, head_end).find("Connection: keep-alive") != std::string::npos) {
    const auto at = raw.find("Content-Length: ");
    const std::size_t after = head_end + 4 + std::stoul(raw.substr(at + 16));
    if (after < raw.size()) raw.erase(0, after);
  }
  Answer out;
  if (raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  const auto end = raw.find("\r\n\r\n");
  out.head = raw.substr(0, end);
  out.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return out;
}

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "agent-server-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    runtime_->directory = dir_;
    auto journal = open_journal(dir_);
    ASSERT_TRUE(journal.has_value());
    runtime_->journal = std::move(*journal);

    Grant reader;
    reader.id = "reader";
    reader.name = "Reader";
    reader.account_scope = AccountScope::All;
    reader.created_at = "2025-01-01T00:00:00+00:00";
    reader.permissions.drafts = true;
    ASSERT_TRUE(save_grant(*runtime_->journal, reader, sha256_hex(token_)).has_value());
    Grant revoked = reader;
    revoked.id = "revoked";
    revoked.revoked = true;
    ASSERT_TRUE(save_grant(*runtime_->journal, revoked, sha256_hex(revoked_token_)).has_value());

    auto tools = std::make_shared<ToolRegistry>();
    tools->add(AgentTool{"echo",
                         "Answers its arguments",
                         json{{"type", "object"}},
                         json::object(),
                         {&Permissions::read},
                         false,
                         &echo_tool});
    tools->add(AgentTool{"draft_touch",
                         "A mutation",
                         json{{"type", "object"}},
                         json::object(),
                         {&Permissions::drafts},
                         true,
                         &mutate_tool});
    tools->add(AgentTool{"mail_send",
                         "Needs send",
                         json{{"type", "object"}},
                         json::object(),
                         {&Permissions::send},
                         true,
                         &echo_tool});
    tools->add(AgentTool{"slow",
                         "Runs until released",
                         json{{"type", "object"}},
                         json::object(),
                         {&Permissions::read},
                         false,
                         &slow_tool});
    tools->add(AgentTool{"draft_get",
                         "Fails",
                         json{{"type", "object"}},
                         json::object(),
                         {&Permissions::read},
                         false,
                         &failing_tool});
    service_ = std::make_shared<AgentService>(runtime_, tools);
    AgentServerOptions options;
    options.clock = &clock_;
    auto server = AgentServer::start(rt_.executor(), service_, key_, options);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    port_ = server_->endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    rt_.stop();
    fs::remove_all(dir_);
  }

  // The identity request every connection starts with.
  std::string identity() const {
    return "GET /identity/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  }
  // One message as a client sends it: the identity request, then the message on the same connection.
  std::string request(const json& message, std::string extra_headers = "",
                      std::optional<std::string> token = std::nullopt) const {
    return request_text(message.dump(), std::move(extra_headers), std::move(token));
  }
  std::string request_text(const std::string& body, std::string extra_headers = "",
                           std::optional<std::string> token = std::nullopt) const {
    return identity() + "POST /request HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token.value_or(token_) + "\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  Answer exchange(std::string_view bytes) const {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    return parse_answer(client.read_all());
  }

  static json call(std::string name, json arguments, int id = 1) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
  }

  // The clock outlives the runtime, whose suspended tasks still wait on it when they are destroyed.
  quillpost_platform::ManualClock clock_;
  quillpost_platform::Runtime rt_;
  fs::path dir_;
  std::shared_ptr<AgentAccessRuntime> runtime_ = std::make_shared<AgentAccessRuntime>();
  std::shared_ptr<AgentService> service_;
  std::shared_ptr<AgentServer> server_;
  const std::string token_ = std::string(64, '7');
  const std::string revoked_token_ = std::string(64, '8');
  const std::string key_ = std::string(64, 'c');
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(AgentServerTest, StoppingTwiceClosesTheListenerOnceAndItRefusesConnections) {
  // A stop and the destructor's stop after it both close the listener on the io threads; with several of
  // them, the two closes must not run at once (nor beside a wait for a connection): each is asked for
  // here, many times over, on a runtime of four io threads.
  quillpost_platform::Runtime io(quillpost_platform::Runtime::Options{4, 4});
  AgentServerOptions options;
  options.clock = &clock_;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 300; ++i) {
    auto server = AgentServer::start(io.executor(), service_, key_, options);
    ASSERT_TRUE(server.has_value()) << server.error();
    ports.push_back((*server)->endpoint().port());
    (*server)->stop();
    server->reset();
  }
  // Every stop closed its listener (the closes run on the io threads, so they are waited for).
  for (const auto port : {ports.front(), ports.back()}) {
    const bool refused = quillpost_test_support::wait_until(
        [&] { return !Client(port).connected(); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
    EXPECT_TRUE(refused) << port;
  }
  io.stop();
}

TEST_F(AgentServerTest, RefusalsTable) {
  const json list = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  const std::string denied =
      R"({"error":"Agent access was denied. Check or reconnect this grant in Quillpost."})";
  const std::string origin = R"({"error":"Origin or host rejected"})";
  const std::string invalid = R"({"error":"Invalid request"})";
  const std::string identity_required = R"({"error":"Server identity check required"})";
  const std::string body = list.dump();
  const std::string echo = call("echo", {{"text", "hi"}}).dump();
  const auto raw = [&](std::string head_lines) {
    return identity() + "POST /request HTTP/1.1\r\n" + head_lines +
           "Content-Type: application/json\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string label;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no token",
       identity() + "POST /request HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body,
       401, denied},
      {"unknown token", request(list, "", std::string(64, 'e')), 401, denied},
      {"token of the wrong form", request(list, "", "short"), 401, denied},
      {"token over 512 bytes", request(list, "", std::string(513, 'a')), 401, denied},
      {"scheme in lower case",
       identity() + "POST /request HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nAuthorization: bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       401, denied},
      {"revoked grant", request(list, "", revoked_token_), 401, denied},
      {"browser page origin", request(list, "Origin: https://mail.example.net\r\n"), 403, origin},
      {"null origin", request(list, "Origin: null\r\n"), 403, origin},
      {"proxy credentials", request(list, "Proxy-Authorization: Basic eA==\r\n"), 403, origin},
      {"rebound host name", raw("Host: attacker.example:" + std::to_string(port_) + "\r\n"), 403, origin},
      {"localhost spelling", raw("Host: localhost:" + std::to_string(port_) + "\r\n"), 403, origin},
      {"host without port", raw("Host: 127.0.0.1\r\n"), 403, origin},
      {"no host", raw(""), 403, origin},
      {"head over 8192 bytes", raw("Host: " + host_ + "\r\nX-Pad: " + std::string(8200, 'p') + "\r\n"), 400,
       invalid},
      {"body over 8 MiB",
       identity() + "POST /request HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nContent-Length: 8388609\r\n\r\n",
       400, invalid},
      {"chunked body",
       identity() + "POST /request HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, invalid},
      {"repeated host", raw("Host: " + host_ + "\r\nhost: " + host_ + "\r\n"), 400, invalid},
      {"HTTP/1.0", identity() + "POST /request HTTP/1.0\r\nHost: " + host_ + "\r\n\r\n", 400, invalid},
      {"not JSON", request(json("x")).replace(request(json("x")).rfind("\"x\""), 3, "{x]"), 400,
       R"({"error":"Invalid JSON request"})"},
      {"bridge route without identity",
       "POST /request HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       400, identity_required},
      {"tool call straight to /mcp",
       "POST /mcp HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo,
       400, identity_required},
      {"event stream asked first", "GET /mcp HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", 400,
       identity_required},
      {"tool call to /mcp after the identity",
       identity() + "POST /mcp HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo,
       400, invalid},
      {"content type with a character set",
       request(list, "").replace(request(list, "").find("application/json"), 16,
                                 "application/json; charset=utf-8"),
       400, invalid},
      {"batch", request(json::array({list, list})), 200,
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})"},
      {"fractional id", request(json{{"jsonrpc", "2.0"}, {"id", 1.5}, {"method", "ping"}}), 200,
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})"},
      {"unknown method", request(json{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "resources/list"}}), 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})"},
      {"params not an object",
       request(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}, {"params", {1}}}), 200,
       R"({"error":{"code":-32602,"message":"Parameters must be an object"},"id":2,"jsonrpc":"2.0"})"},
      {"cursor",
       request(
           json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}, {"params", {{"cursor", nullptr}}}}),
       200,
       R"({"error":{"code":-32602,"message":"This tool catalog does not use cursors"},"id":3,"jsonrpc":"2.0"})"},
      {"arguments null",
       request(json{{"jsonrpc", "2.0"},
                    {"id", 4},
                    {"method", "tools/call"},
                    {"params", {{"name", "echo"}, {"arguments", nullptr}}}}),
       200, R"({"error":{"code":-32602,"message":"Invalid tool arguments"},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    const Answer got = exchange(c.request);
    EXPECT_EQ(got.status, c.status) << c.label;
    EXPECT_EQ(got.body, c.body) << c.label;
    EXPECT_NE(got.head.find("Connection: close"), std::string::npos) << c.label;
  }
}

// `depth` arrays around 0, written out as text: a tree that deep cannot be written by the JSON library.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

TEST_F(AgentServerTest, DeeplyNestedMessagesAreRefusedWhileTheyAreRead) {
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})";
  // 100,000 levels in the arguments of a call (200 kB), and a million in the parameters (2 MB, under the
  // body limit): both once overflowed the stack where the message was copied and written out.
  const std::string deep_arguments =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" +
      nested_arrays(100'000) + "}}}";
  const std::string deep_params =
      R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":)" + nested_arrays(1'000'000) + "}}";
  for (const std::string* body : {&deep_arguments, &deep_params}) {
    const Answer got = exchange(request_text(*body));
    EXPECT_EQ(got.status, 200) << body->size();
    EXPECT_EQ(got.body, parse_error) << body->size();
  }
  // Nesting up to the limit is served: the envelope, "params" and "arguments" are three of its levels.
  const std::size_t room = kMaxMessageNesting - 3;
  const json echoed = json::parse(
      exchange(
          request_text(
              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" +
              nested_arrays(room) + "}}}"))
          .body);
  EXPECT_EQ(echoed.at("result").at("structuredContent").at("a"), json::parse(nested_arrays(room)));
  EXPECT_EQ(
      exchange(
          request_text(
              R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" +
              nested_arrays(room + 1) + "}}}"))
          .body,
      parse_error);
  EXPECT_TRUE(server_->running());
}

TEST_F(AgentServerTest, MessagesOfMoreValuesThanAreReadAreRefusedWhileTheyAreRead) {
  // A tree takes 16 bytes and more for each value however short its text: 4 million zeros in an 8 MiB body
  // once took a quarter of a gigabyte for each such request. Values past the limit are not built, and the
  // message is answered as one that is not JSON-RPC (no id can be known).
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})";
  const auto call_with_zeros = [](std::size_t count) {
    std::string zeros = "0";
    for (std::size_t i = 1; i < count; ++i) zeros += ",0";
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":[)" +
           zeros + "]}}}";
  };
  // The envelope and its three members, "params" and its two, and the array: eight values of the limit.
  const Answer served = exchange(request_text(call_with_zeros(kMaxMessageValues - 8)));
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(json::parse(served.body).at("result").at("structuredContent").at("a").size(),
            kMaxMessageValues - 8);
  for (const std::size_t count : {kMaxMessageValues - 7, std::size_t{1'000'000}}) {
    const Answer refused = exchange(request_text(call_with_zeros(count)));
    EXPECT_EQ(refused.status, 200) << count;
    EXPECT_EQ(refused.body.substr(0, 200), parse_error) << count;
  }
}

TEST_F(AgentServerTest, OutOfGrantToolAnswersExactlyAsAnUnknownTool) {
  const Answer outside = exchange(request(call("mail_send", {{"request_id", "request-0001"}})));
  const Answer unknown = exchange(request(call("no_such_tool", json::object())));
  ASSERT_EQ(outside.status, 200);
  EXPECT_EQ(outside.body, unknown.body);
  const json result = json::parse(outside.body).at("result");
  EXPECT_TRUE(result.at("isError").get<bool>());
  EXPECT_EQ(result.at("structuredContent"),
            (json{{"code", "Forbidden"}, {"message", texts::kForbidden}, {"retryable", false}}));

  const json listed =
      json::parse(exchange(request(json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/list"}})).body);
  std::vector<std::string> names;
  for (const json& tool : listed.at("result").at("tools")) names.push_back(tool.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "draft_touch", "slow", "draft_get"}))
      << "no tool outside the grant";
}

TEST_F(AgentServerTest, ServesTheProtocolMethods) {
  const json init = json::parse(exchange(request(json{{"jsonrpc", "2.0"},
                                                      {"id", 0},
                                                      {"method", "initialize"},
                                                      {"params",
                                                       {{"protocolVersion", "2024-11-05"},
                                                        {"clientInfo", {{"name", "t"}}},
                                                        {"capabilities", json::object()}}}}))
                                    .body);
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2024-11-05");
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "quillpost");
  const json unknown_version = json::parse(exchange(request(json{{"jsonrpc", "2.0"},
                                                                 {"id", 0},
                                                                 {"method", "initialize"},
                                                                 {"params",
                                                                  {{"protocolVersion", "2099-01-01"},
                                                                   {"clientInfo", json::object()},
                                                                   {"capabilities", json::object()}}}}))
                                               .body);
  EXPECT_EQ(unknown_version.at("result").at("protocolVersion"), "2025-11-25");

  const json echoed = json::parse(exchange(request(call("echo", {{"text", "hi"}}, 5))).body);
  EXPECT_EQ(echoed.at("id"), 5);
  EXPECT_EQ(echoed.at("result").at("structuredContent"), (json{{"text", "hi"}}));
  EXPECT_EQ(echoed.at("result").at("content").at(0).at("text"), R"({"text":"hi"})");
  const json failed = json::parse(exchange(request(call("draft_get", json::object()))).body);
  EXPECT_TRUE(failed.at("result").at("isError").get<bool>());
  EXPECT_EQ(failed.at("result").at("structuredContent").at("message"), "No such draft");
}

TEST_F(AgentServerTest, PipelinedRequestsGetOneAnswerAndTheConnectionCloses) {
  const json ping = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  Client client(port_);
  client.send(request(ping) + request(ping));
  const std::string all = client.read_all();
  std::size_t answers = 0;
  for (std::size_t at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1))
    ++answers;
  EXPECT_EQ(answers, 2u) << "the proof, then one answer";
  EXPECT_EQ(parse_answer(all).body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(AgentServerTest, BridgeRouteProvesTheKeyThenServesOneMessage) {
  const std::string challenge = std::string(32, 'A') + std::string(32, '0');
  Client client(port_);
  client.send("GET /identity/" + challenge + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  const Answer proof = parse_answer(client.read_response());
  ASSERT_EQ(proof.status, 200);
  EXPECT_NE(proof.head.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(json::parse(proof.body).at("proof"), server_proof(key_, challenge));
  const std::string body = json{{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "ping"}}.dump();
  client.send("POST /request HTTP/1.1\r\nHost: " + host_ +
              "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token_ +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const Answer answer = parse_answer(client.read_all());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"id":"x","jsonrpc":"2.0","result":{}})");

  // The bridge keeps the notifications to itself: one that reaches this route is no request.
  Client notifying(port_);
  notifying.send("GET /identity/" + challenge + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  ASSERT_EQ(parse_answer(notifying.read_response()).status, 200);
  const std::string notification = json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump();
  notifying.send("POST /request HTTP/1.1\r\nHost: " + host_ +
                 "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token_ +
                 "\r\nContent-Length: " + std::to_string(notification.size()) + "\r\n\r\n" + notification);
  const Answer refused = parse_answer(notifying.read_all());
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})");

  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(exchange("GET /identity/" + bad + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n").body,
              R"({"error":"Server identity check required"})")
        << bad;
  }
}

TEST_F(AgentServerTest, MutationsRunOncePerRequestIdentifier) {
  mutation_runs = 0;
  const auto result_of = [&](json arguments) {
    return json::parse(exchange(request(call("draft_touch", std::move(arguments)))).body).at("result");
  };
  const json first = result_of({{"request_id", "request-0001"}, {"value", 1}});
  const json again = result_of({{"request_id", "request-0001"}, {"value", 1}});
  EXPECT_EQ(first, again);
  EXPECT_EQ(mutation_runs.load(), 1) << "the stored outcome is replayed, the tool not run again";
  const json conflict = result_of({{"request_id", "request-0001"}, {"value", 2}});
  EXPECT_EQ(conflict.at("structuredContent").at("message"), texts::kArgumentConflict);
  const json missing = result_of({{"value", 2}});
  EXPECT_EQ(missing.at("structuredContent").at("message"), "Required string field is missing");
  const std::pair<json, std::string_view> refusals[] = {
      {"short", "request_id must contain 8 to 128 characters"},
      {"seven-7", "request_id must contain 8 to 128 characters"},
      {"request 0002", "request_id must contain 8 to 128 characters"},
      {"request/0002", "request_id must contain 8 to 128 characters"},
      {std::string(129, 'a'), "String field exceeds its limit"},
      {"", "String field exceeds its limit"},
      {nullptr, "Required string field is missing"},
      {12345678, "Required string field is missing"},
  };
  for (const auto& [id, message] : refusals) {
    const json refused = result_of({{"request_id", id}});
    EXPECT_EQ(refused.at("structuredContent").at("message"), message) << id;
  }
  EXPECT_EQ(mutation_runs.load(), 1);
  const auto audit = recent_audit_entries(*runtime_->journal).value();
  ASSERT_EQ(audit.size(), 1u) << "refused and replayed calls write no audit entry";
  EXPECT_EQ(audit[0].at("tool"), "draft_touch");
  EXPECT_EQ(audit[0].at("request_id"), "request-0001");

  // Letters, digits and the four signs, at 13 and at 128 bytes.
  for (const std::string& id : {std::string("Ab9-._:z0123"), std::string(127, 'x')}) {
    const json accepted = result_of({{"request_id", id + "q"}});
    EXPECT_FALSE(accepted.value("isError", false)) << id;
  }
  EXPECT_EQ(mutation_runs.load(), 3);
}

TEST_F(AgentServerTest, AuditEntriesNameOnlyTheCallsValidRowIdentifiers) {
  struct Case {
    json arguments;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {{{"folder_id", "7"}, {"id", "0042"}, {"x", "1"}}, {"id:42", "folder_id:7"}},
      {{{"list_id", "3"}, {"source_id", "9"}, {"account_id", "1"}},
       {"source_id:9", "account_id:1", "list_id:3"}},
      {{{"id", "+5"}}, {}},
      {{{"folder_id", "0012"}, {"account_id", 7}, {"id", "0"}, {"list_id", "+5"}}, {"folder_id:12"}},
      {{{"id", "+"}}, {}},
      {{{"id", "9223372036854775807"}}, {"id:9223372036854775807"}},
      {{{"id", "-5"}}, {}},
      {{{"id", "0"}}, {}},
      {{{"id", 42}}, {}},
      {{{"id", "9223372036854775808"}}, {}},
      {{{"id", " 5"}}, {}},
  };
  for (const Case& c : cases) {
    const json answer = json::parse(exchange(request(call("echo", c.arguments))).body);
    ASSERT_FALSE(answer.at("result").value("isError", false)) << c.arguments;
    const auto audit = recent_audit_entries(*runtime_->journal).value();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit[0].at("target_ids").get<std::vector<std::string>>(), c.targets) << c.arguments;
  }
}

TEST_F(AgentServerTest, SilentClientsFillTheCapGiveWayToNewOnesAndAreAnsweredAfterTheReadLimit) {
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t i = 0; i < kMaxConcurrentConnections; ++i) {
    silent.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(silent.back()->connected());
  }
  while (server_->active_connections() < kMaxConcurrentConnections) std::this_thread::yield();
  clock_.wait_for_sleepers(2 * kMaxConcurrentConnections);  // each: its read limit and its connection limit
  // A 17th connection arrives without a place; its request takes the place of the one that has waited
  // longest, which is closed unanswered.
  Client newcomer(port_);
  newcomer.send(request(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}));
  EXPECT_EQ(parse_answer(newcomer.read_all()).status, 200);
  std::size_t closed = 0;
  for (int attempt = 0; attempt < 10'000 && closed == 0; ++attempt) {
    for (auto& client : silent) closed += client->closed_by_server() ? 1 : 0;
    if (closed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(closed, 1u);
  // The closed connection's task and the newcomer's end just after their sockets are closed.
  while (server_->active_connections() > kMaxConcurrentConnections - 1) std::this_thread::yield();
  clock_.wait_for_sleepers(2 * (kMaxConcurrentConnections - 1));

  clock_.advance(std::chrono::seconds(5));
  std::size_t refused = 0;
  for (auto& client : silent) refused += parse_answer(client->read_all()).status == 400 ? 1 : 0;
  EXPECT_EQ(refused, kMaxConcurrentConnections - 1) << "the others are answered when their read limit passes";
  while (server_->active_connections() > 0) std::this_thread::yield();
  EXPECT_EQ(exchange(request(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}})).status, 200)
      << "a new connection is served once places are free";
}

TEST_F(AgentServerTest, ANewConnectionIsNotClosedForNewerOnesBeforeItsFirstBytes) {
  // A client that connects and writes its request a moment later (as an HTTP library does once the
  // connection is reported open), while every place fills and more connections come that send nothing.
  Client agent(port_);
  while (server_->active_connections() < 1) std::this_thread::yield();
  clock_.wait_for_sleepers(2);
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t i = 0; i < 2 * kMaxConcurrentConnections; ++i)
    silent.push_back(std::make_unique<Client>(port_));
  // Every one taken: as a place or as an arrival, each with its two limits on the clock.
  while (server_->active_connections() < 2 * kMaxConcurrentConnections + 1 && !agent.closed_by_server())
    std::this_thread::yield();
  ASSERT_FALSE(agent.closed_by_server()) << "the agent's connection was closed before it could write";
  clock_.wait_for_sleepers(2 * (2 * kMaxConcurrentConnections + 1));
  agent.send(request(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}));
  EXPECT_EQ(parse_answer(agent.read_all()).status, 200);
  // The arrivals' requests take the places of the silent ones that waited longest.
  for (std::size_t i = kMaxConcurrentConnections; i < silent.size(); ++i) {
    silent[i]->send(request(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}));
    EXPECT_EQ(parse_answer(silent[i]->read_all()).status, 200) << i;
  }
}

TEST_F(AgentServerTest, AClientIsServedBesideSlowClientsThatHoldEveryPlace) {
  // Clients that send a byte of a request head every round, the first a round after connecting (so that
  // the server has found nothing to read yet), and connect again (a few a round) when the server closes
  // them; the server's clock stands still, so none of them ever runs out of time. Against 64 of them and
  // against 256 (more than places and arrivals together), every request of a client that sends its
  // requests at once is answered.
  for (const std::size_t count : {std::size_t{64}, std::size_t{256}}) {
    SCOPED_TRACE(count);
    std::atomic<bool> done{false};
    std::atomic<int> reconnects{0};
    std::thread slow([&] {
      const std::string head =
          "GET /identity/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: " + host_ + "\r\nX-Pad: ";
      std::vector<std::unique_ptr<Client>> clients(count);
      std::vector<std::size_t> sent(clients.size(), 0);
      for (int round = 0; !done && round < 6000; ++round) {
        int connects = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
          if (!clients[i] || clients[i]->closed_by_server()) {
            if (clients[i] && connects == 4) continue;
            if (clients[i]) ++reconnects, ++connects;
            clients[i] = std::make_unique<Client>(port_);
            sent[i] = 0;
            continue;
          }
          clients[i]->send(sent[i] < head.size() ? head.substr(sent[i], 1) : "a");
          ++sent[i];
        }
        // The slow clients' pace: a byte each every 10 ms is what the server has to outlast.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    while (server_->active_connections() < kMaxConcurrentConnections) std::this_thread::yield();
    // Every slow client has sent some of its head: the places are theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const json ping = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
    int served = 0;
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
      served += exchange(request(ping)).status == 200 ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The bridge route too: its second request follows a round trip.
    Client bridge(port_);
    bridge.send("GET /identity/" + std::string(64, 'b') + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
    EXPECT_EQ(parse_answer(bridge.read_response()).status, 200);
    const std::string body = ping.dump();
    bridge.send("POST /request HTTP/1.1\r\nHost: " + host_ +
                "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token_ +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(parse_answer(bridge.read_all()).status, 200);
    done = true;
    slow.join();
    EXPECT_EQ(served, kRequests);
    EXPECT_GT(reconnects.load(), 0) << "the slow clients were pushed out and came back";
    while (server_->active_connections() > 0) std::this_thread::yield();
  }
}

TEST_F(AgentServerTest, ConnectionsAtWorkKeepTheirPlaces) {
  // One call runs; the other fifteen wait behind it for the journal. None of them waits for its request,
  // so a new connection finds no place and is closed unanswered.
  slow_tool_runs = 0;
  slow_tool_release = quillpost_platform::CancellationToken();
  const std::string slow = request(call("slow", json::object()));
  std::vector<std::unique_ptr<Client>> working;
  for (std::size_t i = 0; i < kMaxConcurrentConnections; ++i) {
    working.push_back(std::make_unique<Client>(port_));
    working.back()->send(slow);
  }
  // Every request read: each connection then has its connection limit on the clock and no read limit.
  int settled = 0;
  for (int attempt = 0; attempt < 10'000 && settled < 20; ++attempt) {
    const bool quiet = slow_tool_runs == 1 && server_->active_connections() == kMaxConcurrentConnections &&
                       clock_.sleeper_count() == kMaxConcurrentConnections;
    settled = quiet ? settled + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(settled, 20);
  Client over(port_);
  over.send(slow);
  EXPECT_EQ(over.read_all(), "") << "the 17th connection's request finds no place and is closed unanswered";

  slow_tool_release.cancel();
  for (auto& client : working) EXPECT_EQ(parse_answer(client->read_all()).status, 200);
  EXPECT_EQ(slow_tool_runs.load(), static_cast<int>(kMaxConcurrentConnections));
}

// The lowest descriptor number that is free: a limit of that number refuses every new descriptor.
rlim_t lowest_free_descriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

TEST_F(AgentServerTest, RunningOutOfDescriptorsDoesNotStopTheServer) {
  const json ping = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With every descriptor number under the limit taken, the server cannot take the connection (EMFILE) and
  // backs off on its clock. A descriptor that another thread of the process (the sanitizer's) frees at that
  // moment lets the accept through; that attempt is served and the test tries again.
  // One exchange first: the sanitizer's type checks of the clock calls are then cached, and need no file
  // while no descriptor is free.
  ASSERT_EQ(exchange(request(ping)).status, 200);
  bool refused_for_descriptors = false;
  for (int attempt = 0; attempt < 5 && !refused_for_descriptors; ++attempt) {
    // The last connection's end (its place and its timers) can trail its answer. Left, its timers would
    // pass for the server's pause, and its place for a connection taken at once.
    while (server_->active_connections() > 0 || clock_.sleeper_count() > 0) std::this_thread::yield();
    Client client(port_, false);
    rlimit tight = saved;
    tight.rlim_cur = lowest_free_descriptor() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
    const bool connected = client.connect();
    while (connected && clock_.sleeper_count() == 0 && server_->running()) std::this_thread::yield();
    refused_for_descriptors = server_->active_connections() == 0;
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(server_->running()) << "the accept loop ended on EMFILE";
    client.send(request(ping));
    if (refused_for_descriptors) clock_.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(parse_answer(client.read_all()).status, 200) << "served once descriptors are free again";
    while (server_->active_connections() > 0) std::this_thread::yield();
  }
  EXPECT_TRUE(refused_for_descriptors);
}

TEST_F(AgentServerTest, AClientThatVanishesBeforeItsAnswerLeavesTheServerRunning) {
  const json big = call("echo", {{"text", std::string(4'000'000, 'x')}});
  for (int i = 0; i < 3; ++i) {
    Client gone(port_);
    gone.send(request(big));
    gone.reset();
  }
  EXPECT_EQ(exchange(request(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}})).status, 200);
  EXPECT_TRUE(server_->running());
}

// The bridge's answers, one JSON value per output line, to the given input lines.
std::vector<json> bridge_lines(const std::string& input, const std::string& discovery,
                               const std::string& token) {
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_TRUE(bridge_session(in, out, discovery, token));
  std::vector<json> answers;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  return answers;
}

TEST_F(AgentServerTest, StdioBridgeGatesMessagesAndForwardsThemWithTheToken) {
  ASSERT_TRUE(write_discovery_file(dir_, Discovery{1, port_, key_}));
  const std::string discovery = (dir_ / kDiscoveryFileName).string();
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{},"capabilities":{}}})";
  const std::string input = std::string(R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})") + "\n" +
                            R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n" + "  \t\n" + "{oops\n" +
                            R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])" + "\n" + init + "\n" + init +
                            "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n";
  const std::vector<json> answers = bridge_lines(input, discovery, token_);
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[0], jsonrpc_error(0, -32000, "Initialize the MCP connection first"));
  EXPECT_EQ(answers[1], jsonrpc_result("p", json::object())) << "ping is forwarded before initialize";
  EXPECT_EQ(answers[2], jsonrpc_error(nullptr, -32700, "Invalid JSON"));
  EXPECT_EQ(answers[3], jsonrpc_error(nullptr, -32600, "Invalid JSON-RPC request")) << "no batches";
  EXPECT_EQ(answers[4].at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(answers[5], jsonrpc_error(1, -32600, "This connection is already initialized"));
  EXPECT_EQ(answers[6].at("result").at("tools").size(), 4u);

  // A line nested too deep for the reader is not JSON to the bridge, and is not forwarded.
  const std::vector<json> deep =
      bridge_lines(std::string(1'000'000, '[') + std::string(1'000'000, ']') + "\n" +
                       R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n",
                   discovery, token_);
  ASSERT_EQ(deep.size(), 2u);
  EXPECT_EQ(deep[0], jsonrpc_error(nullptr, -32700, "Invalid JSON"));
  EXPECT_EQ(deep[1], jsonrpc_result("p", json::object()));

  const std::vector<json> revoked = bridge_lines(init + "\n", discovery, revoked_token_);
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(
      revoked[0],
      jsonrpc_error(1, -32001, "Quillpost denied the request. Check the grant and reconnect in Settings."));
  const std::vector<json> missing = bridge_lines(init + "\n", (dir_ / "none.json").string(), token_);
  EXPECT_EQ(missing.at(0),
            jsonrpc_error(1, -32001, "Open Quillpost and enable this connection in Settings."));
}

TEST_F(AgentServerTest, StdioBridgeSendsNoTokenToAServerThatCannotProveTheKey) {
  // bridge.json names this port with another key: whoever listens there does not hold it.
  ASSERT_TRUE(write_discovery_file(dir_, Discovery{1, port_, std::string(64, 'd')}));
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const std::vector<json> answers = bridge_lines(ping + "\n", (dir_ / kDiscoveryFileName).string(), token_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], jsonrpc_error(3, -32001, "Quillpost server identity could not be verified"));
}

}  // namespace
}  // namespace quillpost_agents::transport
