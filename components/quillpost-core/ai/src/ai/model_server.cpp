// The local model server as a child process: port, key file, command line, supervision and stop.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "ai_errors_internal.hpp"
#include "quillpost_core/ai/ai_assistant/plan_register.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"

extern char** environ;

namespace quillpost_core::ai {

namespace {

namespace http = quillpost_net::http;

using quillpost_core::ai_shared::ai_error;

void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

/// True when the child has exited (and is reaped), or the question failed; `status` gets its wait status
/// (-1 when the question failed).
bool has_exited(pid_t pid, int& status) {
  status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) status = -1;
  return r != 0;
}

// Starts `program` with its standard input, output and error on the null device and no other descriptor
// of this process. The kernel ends it with SIGKILL when the
// thread that started it ends, and so when this process ends in any way (a signal, a crash), so that no
// server outlives the program; an io thread of the runtime lives as long as the program. -1 when it could
// not be started.
pid_t start_server_process(const char* program, char* const argv[], char* const envp[]) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    // The child of a process of several threads: only calls that are safe there until the exec.
    int failure = 0;
    // A parent that ended before the request was made sends no signal: then the server does not start.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 ||
        ::dup2(null_out, 2) < 0) {
      failure = errno;
    }
    // Nothing else of this process reaches the server: no socket of ours can pass for its own. The
    // descriptors are closed by the exec, the report pipe with them.
    if (failure == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      rlimit limit{};
      const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                           : 1 << 16;
      for (int fd = 3; fd < last; ++fd) {
        if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (failure == 0) {
      ::execve(program, argv, envp);
      failure = errno;
    }
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  int failure = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != 0) {  // the exec failed (or its report could not be read)
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

std::string ending_text(int status) {
  if (status >= 0 && WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (status >= 0 && WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

/// How a server ended before its time goes to the program's standard error, never into the message the
/// user is shown.
void note_server_end(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void count_failure(AiRuntime& runtime) {
  runtime.failures = static_cast<std::uint8_t>(std::min(255, runtime.failures + 1));
}

std::optional<std::uint16_t> reserve_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  socklen_t length = sizeof(addr);
  const bool read = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  if (!read) return 0;
  return ntohs(addr.sin_port);
}

std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (local.substr(colon + 1) == wanted) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

ModelServer::ModelServer(ModelServer&& other) noexcept
    : api_key(std::move(other.api_key)),
      key_file(std::move(other.key_file)),
      model_path(std::move(other.model_path)),
      pid(std::exchange(other.pid, -1)),
      port(other.port) {
  other.key_file.clear();
}

ModelServer& ModelServer::operator=(ModelServer&& other) noexcept {
  if (this != &other) {
    this->~ModelServer();
    new (this) ModelServer(std::move(other));
  }
  return *this;
}

ModelServer::~ModelServer() {
  if (pid > 0) end_process(pid);
  pid = -1;
  if (!key_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(key_file, ec);
  }
}

bool listening_socket_belongs_to(pid_t pid, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool owned = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[64];
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    if (inodes.contains(std::string(text.substr(8, text.size() - 9)))) {
      owned = true;
      break;
    }
  }
  ::closedir(dir);
  return owned;
}

std::vector<std::string> model_server_arguments(const std::filesystem::path& model_path, std::uint16_t port,
                                                const std::filesystem::path& key_file,
                                                std::string_view tier) {
  const char* context = tier == "A" ? "16384" : tier == "B" ? "8192" : "4096";
  return {"--model",
          model_path.string(),
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(port),
          "--api-key-file",
          key_file.string(),
          "--ctx-size",
          context,
          "--sleep-idle-seconds",
          "600",
          "--reasoning",
          "off",
          "--no-ui",
          "--no-agent"};
}

std::expected<ModelServer, CoreError> spawn_model_server(const std::filesystem::path& program,
                                                         const std::filesystem::path& model_path,
                                                         std::string_view tier,
                                                         const std::filesystem::path& key_dir,
                                                         std::optional<std::uint16_t> port_override) {
  std::optional<std::uint16_t> port = port_override ? port_override : reserve_port();
  if (!port) return std::unexpected(ai_error("Local AI port could not be allocated"));
  if (*port == 0) return std::unexpected(ai_error("Local AI port could not be read"));

  unsigned char random[32];
  std::size_t got = 0;
  while (got < sizeof(random)) {
    const ssize_t n = ::getrandom(random + got, sizeof(random) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(ai_error("Local AI key could not be generated"));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  ModelServer server;
  for (const unsigned char b : random) {
    server.api_key.push_back(kHex[b >> 4]);
    server.api_key.push_back(kHex[b & 0x0F]);
  }
  server.model_path = model_path;
  server.port = *port;
  {
    const std::string name = "ai-key-" + std::to_string(*port) + ".tmp";
    const int dir = ::open(key_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(ai_error("Local AI key could not be saved"));
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) return std::unexpected(ai_error("Local AI key could not be saved"));
    // The server owns the file from here on and removes it when it ends; a file of that name that was
    // there before is not its to remove.
    server.key_file = key_dir / name;
    const std::string line = server.api_key + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      std::error_code ec;
      std::filesystem::remove(server.key_file, ec);
      return std::unexpected(ai_error("Local AI key could not be saved"));
    }
  }

  std::vector<std::string> args = {program.string()};
  for (auto& a : model_server_arguments(model_path, *port, server.key_file, tier))
    args.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HF_HUB_OFFLINE=")) continue;
    env_texts.emplace_back(*e);
  }
  env_texts.emplace_back("HF_HUB_OFFLINE=1");
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = start_server_process(program.c_str(), argv.data(), envp.data());
  if (pid < 0) {
    std::error_code ec;
    std::filesystem::remove(server.key_file, ec);
    return std::unexpected(ai_error("Local AI runtime could not start"));
  }
  server.pid = pid;
  return server;
}

std::expected<std::shared_ptr<AiRuntime>, CoreError> AiRuntime::create(quillpost_platform::Runtime& runtime,
                                                                       AiRuntimeOptions options) {
  http::HttpClientOptions client_options;
  // The server on loopback speaks plain HTTP.
  client_options.allow_plain_http = true;
  // A proxy of the environment would be handed the local server's key with every request.
  client_options.no_proxy = true;
  client_options.request_timeout = std::chrono::seconds(120);
  // The server answers a request and may close; a request sent on a connection it closed would fail
  // with the server healthy, and a fresh connection per request keeps the owner check of the port meaningful.
  client_options.forbid_reuse = true;
  auto client = http::HttpClient::create(runtime.executor(), std::move(client_options));
  if (!client) return std::unexpected(ai_error("Local AI client could not start"));
  auto made = std::shared_ptr<AiRuntime>(new AiRuntime(runtime, std::move(options), std::move(*client)));
  made->assistant_plans = std::make_shared<ai_runtime::assistant_execute::AssistantPlanRegister>();
  return made;
}

std::optional<pid_t> AiRuntime::server_pid() const {
  if (!server) return std::nullopt;
  return server->pid;
}

boost::asio::awaitable<std::expected<ServerEndpoint, CoreError>> ensure_server_running(
    AiRuntimePtr runtime, std::filesystem::path model_path, std::string tier) {
  auto guard = co_await runtime->server_mutex.lock();
  // A wait that was cancelled has no lock, and the server slot may only be touched under it: going on would
  // let two starts race for the slot and leave a child behind. The request ends as a stopped queue does.
  if (!guard) co_return std::unexpected(ai_error("Local AI queue stopped"));
  if (runtime->server) {
    auto& running = *runtime->server;
    int status = 0;
    if (has_exited(running.pid, status)) {
      note_server_end("The local model server " + ending_text(status));
      count_failure(*runtime);
      running.pid = -1;  // reaped already
      runtime->server.reset();
    } else if (running.model_path == model_path && listening_socket_belongs_to(running.pid, running.port)) {
      co_return ServerEndpoint{running.port, running.api_key};
    } else {
      runtime->server.reset();
    }
  }
  if (runtime->failures >= 3) co_return std::unexpected(ai_error("The local AI runtime stopped repeatedly"));

  const auto program = runtime->options().runtime_dir / "linux-x64-cpu" / "llama-server";
  std::error_code ec;
  if (std::filesystem::is_regular_file(program, ec)) {
    const std::optional<std::uint16_t> port =
        runtime->options().port_override ? runtime->options().port_override() : std::nullopt;
    auto spawned =
        QP_CO_TRY(spawn_model_server(program, model_path, tier, runtime->options().data_dir, port));
    runtime->server = std::move(spawned);
    auto& clock = quillpost_platform::SystemClock::instance();
    const auto started = clock.steady_now();
    for (;;) {
      auto& server = *runtime->server;
      if (clock.steady_now() - started >= runtime->options().ready_limit) {
        note_server_end(
            "The local model server did not answer within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(runtime->options().ready_limit).count()) +
            " seconds of its start");
        break;
      }
      int status = 0;
      if (has_exited(server.pid, status)) {
        server.pid = -1;
        note_server_end("The local model server " + ending_text(status) + " before it was ready");
        break;
      }
      // Only the child's own socket is asked, and the key never goes with this request.
      if (listening_socket_belongs_to(server.pid, server.port)) {
        http::HttpRequest health;
        health.url = "http://127.0.0.1:" + std::to_string(server.port) + "/health";
        health.timeout = std::chrono::seconds(2);
        auto answer = co_await runtime->client().send(std::move(health));
        if (answer && answer->status >= 200 && answer->status <= 299 &&
            listening_socket_belongs_to(server.pid, server.port)) {
          co_return ServerEndpoint{server.port, server.api_key};
        }
      }
      (void)co_await clock.sleep_for(runtime->options().health_interval);
    }
    runtime->server.reset();
  }
  count_failure(*runtime);
  co_return std::unexpected(ai_error("The local AI runtime could not load the model"));
}

boost::asio::awaitable<void> stop_runtime(AiRuntimePtr runtime) {
  auto guard = co_await runtime->server_mutex.lock();
  // A cancelled wait holds no lock: the slot is left to whoever holds it.
  if (!guard) co_return;
  runtime->server.reset();
}

void stop_runtime_on_exit(const AiRuntimePtr& runtime) {
  if (!runtime) return;
  // At exit the asynchronous runtime may already be stopped, so nothing here waits on it; no request runs
  // any more, and the server is ended directly.
  // A holder of the lock (a start waiting for its health answer) owns the slot: it is left to it rather
  // than changed underneath it.
  auto guard = runtime->server_mutex.try_lock();
  if (!guard) return;
  runtime->server.reset();
}

}  // namespace quillpost_core::ai

namespace quillpost_core::ai_runtime {

bool runtime_available(const std::filesystem::path& runtime_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(runtime_dir / "linux-x64-cpu" / "llama-server", ec);
}

}  // namespace quillpost_core::ai_runtime
