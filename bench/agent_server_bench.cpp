// The agent server on loopback: "tools/list" and a small "tools/call" over HTTP (POST /mcp with a grant's
// token) at 1, 8 and 32 concurrent clients, beside the same requests answered by a minimal echo handler on
// the same framing (the same request reader, response writer, accept loop shape and connection cap, but no
// token check, no journal and no JSON-RPC), in the same run. The difference is the server's own overhead:
// authentication against the journal under the agent lock, the envelope, the catalogue and the receipt-less
// audit of a read-only call.
//
//   build/.../bench/agent_server_bench --benchmark_counters_tabular=true
//
// Counters: requests per second (items_per_second), p50 and p95 latency in microseconds, and the
// connections the cap of 16 refused (a client then connects again; 32 clients meet the cap on purpose).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/transport/agent_server.hpp"
#include "quillpost_agents/transport/http_request.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace agents = quillpost_agents;
namespace transport = quillpost_agents::transport;
using asio::ip::tcp;
using nlohmann::json;

boost::asio::awaitable<std::expected<json, quillpost_core::CoreError>> echo_tool(
    json arguments, agents::ToolContext /*context*/) {
  co_return arguments;
}

// The peer: one request per connection, read and answered with the server's own framing, the body echoed.
struct EchoPeer {
  tcp::acceptor acceptor;
  std::atomic<std::size_t> active{0};
  explicit EchoPeer(asio::any_io_executor executor)
      : acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
};

asio::awaitable<void> echo_connection(tcp::socket socket, std::shared_ptr<EchoPeer> peer) {
  transport::HttpRequestReader reader;
  std::string buffer(transport::kMaxHeadBytes, '\0');
  while (reader.state() == transport::HttpRequestReader::State::NeedMore) {
    boost::system::error_code error;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                          asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      reader.finish();
      break;
    }
    reader.feed(std::string_view(buffer.data(), n));
  }
  if (reader.state() == transport::HttpRequestReader::State::Done) {
    json body = json::parse(reader.request().body, nullptr, false);
    std::string answer = transport::http_response_text(200, body, false);
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, error));
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  peer->active.fetch_sub(1);
}

asio::awaitable<void> echo_accept(std::shared_ptr<EchoPeer> peer) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await peer->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    if (peer->active.fetch_add(1) >= transport::kMaxConcurrentConnections) {
      peer->active.fetch_sub(1);
      continue;  // closed unanswered, as the agent server does
    }
    asio::co_spawn(peer->acceptor.get_executor(), echo_connection(std::move(socket), peer), asio::detached);
  }
}

struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    directory = pattern;
    auto runtime = std::make_shared<agents::AgentAccessRuntime>();
    auto journal = agents::open_journal(directory);
    if (!journal) std::abort();
    runtime->journal = std::move(*journal);
    token = agents::random_hex_token().value();
    agents::Grant grant;
    grant.id = "bench";
    grant.name = "Bench";
    grant.account_scope = agents::AccountScope::All;
    grant.created_at = "2025-01-01T00:00:00+00:00";
    if (!agents::save_grant(*runtime->journal, grant, agents::sha256_hex(token))) std::abort();
    auto tools = std::make_shared<agents::ToolRegistry>();
    for (const char* name :
         {"echo", "mail_read", "mail_search", "mail_thread", "mail_folders", "mail_accounts"}) {
      tools->add(agents::AgentTool{name,
                                   "A small read-only tool",
                                   json{{"type", "object"}},
                                   json{{"readOnlyHint", true}},
                                   {&agents::Permissions::read},
                                   false,
                                   &echo_tool});
    }
    auto service = std::make_shared<agents::AgentService>(runtime, tools);
    transport::AgentServerOptions options;
    options.clock = &clock;
    server = transport::AgentServer::start(rt.executor(), service, std::string(64, 'a'), options).value();
    peer = std::make_shared<EchoPeer>(rt.executor());
    asio::co_spawn(rt.executor(), echo_accept(peer), asio::detached);
  }
  ~Fixture() {
    server->stop();
    rt.stop();
    std::filesystem::remove_all(directory);
  }

  quillpost_platform::SystemClock clock;
  quillpost_platform::Runtime rt;
  std::filesystem::path directory;
  std::string token;
  std::shared_ptr<transport::AgentServer> server;
  std::shared_ptr<EchoPeer> peer;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One blocking request on a new connection; false when the server closed it unanswered (the cap).
bool round_trip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[16384];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got > 0;
}

std::string request_text(std::uint16_t port, const std::string& token, const json& message) {
  const std::string body = message.dump();
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

enum Target { AgentServer = 0, EchoHandler = 1 };
enum Method { ToolsList = 0, ToolsCall = 1 };

void run(benchmark::State& state, Target target, Method method) {
  Fixture& f = fixture();
  const auto clients = static_cast<std::size_t>(state.range(0));
  const json message = method == ToolsList
                           ? json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}
                           : json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "echo"}, {"arguments", {{"text", "hello"}}}}}};
  const std::uint16_t port =
      target == AgentServer ? f.server->endpoint().port() : f.peer->acceptor.local_endpoint().port();
  const std::string request = request_text(port, f.token, message);
  constexpr int kPerClient = 50;
  std::vector<double> latencies;
  std::size_t refused = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> each(clients);
    std::vector<std::size_t> each_refused(clients, 0);
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          const auto start = std::chrono::steady_clock::now();
          while (!round_trip(port, request)) ++each_refused[c];
          each[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (std::size_t c = 0; c < clients; ++c) {
      latencies.insert(latencies.end(), each[c].begin(), each[c].end());
      refused += each_refused[c];
    }
    done += clients * kPerClient;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
  state.counters["refused"] = static_cast<double>(refused);
}

void BM_ToolsList_AgentServer(benchmark::State& state) { run(state, AgentServer, ToolsList); }
void BM_ToolsList_EchoHandler(benchmark::State& state) { run(state, EchoHandler, ToolsList); }
void BM_ToolsCall_AgentServer(benchmark::State& state) { run(state, AgentServer, ToolsCall); }
void BM_ToolsCall_EchoHandler(benchmark::State& state) { run(state, EchoHandler, ToolsCall); }

BENCHMARK(BM_ToolsList_AgentServer)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsList_EchoHandler)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsCall_AgentServer)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsCall_EchoHandler)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
