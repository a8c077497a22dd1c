// 1,000 small HTTPS GETs: the HTTP client against the `curl` command doing the same (one curl process given
// the 1,000 URLs in a --config file, offering the key-exchange groups the client offers), in the same run and
// against the same fake HTTPS server; once over reused connections (argument 0), once from a server that
// closes each connection after its answer (argument 1), where both clients resume the TLS session of the
// connection before. The server runs in a child process so that the CPU figures are the client's alone:
// getrusage of this process for the client, wait4 of the curl process for curl.
//
//   build/release/bench/http_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"

extern char** environ;

namespace {

using quillpost_test_support::fake_https::FakeHttpsServer;
using quillpost_test_support::fake_https::Response;
using quillpost_test_support::fake_https::TestCa;

constexpr int kRequests = 1000;
const std::string kBody(64, 'q');  // a small JSON-sized answer

// The fake server in a child process, started once for the whole run.
struct ServerProcess {
  ServerProcess() {
    TestCa::shared().export_to_environment();
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      FakeHttpsServer server;
      server.on("GET", "/small", Response::json(200, kBody));
      auto closing = Response::json(200, kBody);
      closing.close = true;
      server.on("GET", "/closing", closing);
      std::uint16_t p = server.port();
      if (::write(fds[1], &p, sizeof p) != sizeof p) ::_exit(1);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(fds[0]);
    url = "https://localhost:" + std::to_string(port) + "/small";
    closing_url = "https://localhost:" + std::to_string(port) + "/closing";
  }
  ~ServerProcess() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string url;
  std::string closing_url;
};

ServerProcess& server() {
  static ServerProcess s;
  return s;
}

// The URL of the benchmark's argument: 0 a kept connection, 1 a connection closed after each answer.
const std::string& url_of(const benchmark::State& state) {
  return state.range(0) == 0 ? server().url : server().closing_url;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, double cpu_total, std::int64_t iterations) {
  state.counters["requests_per_s"] = benchmark::Counter(
      static_cast<double>(kRequests) * static_cast<double>(iterations), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_request"] =
      cpu_total * 1e6 / (static_cast<double>(kRequests) * static_cast<double>(iterations));
}

void BM_QuillpostHttpClient_1000Gets(benchmark::State& state) {
  const std::string url = url_of(state);
  quillpost_platform::Runtime rt;
  auto client = quillpost_net::http::HttpClient::create(rt.executor(), {}).value();
  auto run = [](std::shared_ptr<quillpost_net::http::HttpClient> client,
                std::string url) -> boost::asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
      quillpost_net::http::HttpRequest r;
      r.url = url;
      auto res = co_await client->send(std::move(r));
      if (res && res->status == 200 && res->body.size() == kBody.size()) ++ok;
    }
    co_return ok;
  };
  double cpu = 0;
  std::int64_t iterations = 0;
  for (auto _ : state) {
    rusage before{};
    rusage after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    int ok = rt.block_on(run(client, url));
    auto end = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &after);
    if (ok != kRequests) state.SkipWithError("a request failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    cpu += cpu_seconds(after) - cpu_seconds(before);
    ++iterations;
  }
  report(state, cpu, iterations);
  state.counters["connections"] = static_cast<double>(client->connections_opened());
  state.counters["resumed"] = static_cast<double>(client->sessions_resumed());
  client.reset();
}
BENCHMARK(BM_QuillpostHttpClient_1000Gets)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_CurlCommand_1000Gets(benchmark::State& state) {
  const std::string url = url_of(state);
  char path[] = "/tmp/qp-http-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  ::close(fd);
  {
    std::ofstream config(path);
    config << "silent\nshow-error\nhttp1.1\ncurves = \"X25519:P-256:P-384\"\ncacert = \""
           << TestCa::shared().ca_file() << "\"\n";
    for (int i = 0; i < kRequests; ++i) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  double cpu = 0;
  std::int64_t iterations = 0;
  for (auto _ : state) {
    char arg0[] = "curl";
    char arg1[] = "--config";
    char* argv[] = {arg0, arg1, path, nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start curl");
      break;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    cpu += cpu_seconds(usage);
    ++iterations;
  }
  report(state, cpu, iterations);
  std::remove(path);
}
BENCHMARK(BM_CurlCommand_1000Gets)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace
