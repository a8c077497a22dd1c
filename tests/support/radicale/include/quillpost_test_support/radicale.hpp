#pragma once
// A private Radicale for one test program: TLS with the test CA, Basic authentication from a plain
// htpasswd file (user "alice", password "secret"), her collections "work", "shared" (events), "todo"
// (tasks) and "people" (contacts), on a free loopback port, so no shared lock is needed. With
// `log_requests` the server notes each request it receives, which `requests` reads back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_test_support/fake_https.hpp"

extern char** environ;

namespace quillpost_test_support::radicale {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One private Radicale for the test program: user "alice" with password "secret", and her collections.
class Radicale {
 public:
  explicit Radicale(bool log_requests = false) : log_requests_(log_requests) {
    char pattern[] = "/tmp/qp-radicale-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    auto issued = quillpost_test_support::fake_https::TestCa::shared().issue({"localhost", "127.0.0.1"});
    write_file(dir_ / "cert.pem", issued.cert_pem);
    write_file(dir_ / "key.pem", issued.key_pem);
    write_file(dir_ / "users", "alice:secret\n");
    auto collection = [&](const std::string& name, const std::string& props) {
      write_file(dir_ / "store/collection-root/alice" / name / ".Radicale.props", props);
    };
    collection("work",
               R"({"tag":"VCALENDAR","D:displayname":"Work","C:supported-calendar-component-set":"VEVENT"})");
    collection(
        "shared",
        R"({"tag":"VCALENDAR","D:displayname":"Shared","C:supported-calendar-component-set":"VEVENT"})");
    collection("todo",
               R"({"tag":"VCALENDAR","D:displayname":"Todo","C:supported-calendar-component-set":"VTODO"})");
    collection("people", R"({"tag":"VADDRESSBOOK","D:displayname":"People"})");
    for (int attempt = 0; attempt < 3 && pid_ == 0; ++attempt) start();
  }

  ~Radicale() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  bool running() const { return pid_ > 0; }
  /// The folder of one of alice's collections in Radicale's file store (it reads files written there).
  fs::path collection_dir(const std::string& name) const {
    return dir_ / "store/collection-root/alice" / name;
  }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  /// One request the server received, as its log names it (only with `log_requests`).
  struct Request {
    std::string method;
    std::string path;
    std::string depth;  // empty without a Depth header
  };
  /// The requests received so far, in order.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream log(dir_ / "requests.log");
    std::string line;
    // "PROPFIND request for '/alice/' with depth '1' received from 127.0.0.1 using ..."
    const std::string marker = " request for '";
    while (std::getline(log, line)) {
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      const auto method_start = line.rfind(' ', at - 1);
      Request request;
      request.method = line.substr(method_start == std::string::npos ? 0 : method_start + 1,
                                   at - (method_start == std::string::npos ? 0 : method_start + 1));
      const auto path_start = at + marker.size();
      const auto path_end = line.find('\'', path_start);
      if (path_end == std::string::npos) continue;
      request.path = line.substr(path_start, path_end - path_start);
      const std::string depth_marker = "' with depth '";
      if (line.compare(path_end, depth_marker.size(), depth_marker) == 0) {
        const auto depth_start = path_end + depth_marker.size();
        request.depth = line.substr(depth_start, line.find('\'', depth_start) - depth_start);
      }
      out.push_back(std::move(request));
    }
    return out;
  }

 private:
  void start() {
    port_ = free_port();
    write_file(
        dir_ / "config",
        "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) + "\nssl = True\ncertificate = " +
            (dir_ / "cert.pem").string() + "\nkey = " + (dir_ / "key.pem").string() +
            "\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + (dir_ / "users").string() +
            "\nhtpasswd_encryption = plain\n[storage]\nfilesystem_folder = " + (dir_ / "store").string() +
            "\n[rights]\ntype = owner_only\n[logging]\nlevel = " + (log_requests_ ? "info" : "critical") +
            "\n");
    std::string config = (dir_ / "config").string();
    std::vector<char*> argv{const_cast<char*>("/usr/bin/radicale"), const_cast<char*>("--config"),
                            config.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "requests.log").string();
    if (log_requests_) {
      ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    for (int i = 0; i < 150; ++i) {
      if (accepts(port_)) {
        pid_ = pid;
        return;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // exited (the port was taken meanwhile)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path dir_;
  bool log_requests_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

/// Another client of Alice's account: one request straight to Radicale, or none when it could not be sent.
inline std::optional<quillpost_net::http::HttpResponse> send_as_alice(
    quillpost_net::http::HttpClient& client, auto& runtime, const std::string& method, const std::string& url,
    std::string body, const std::string& content_type) {
  quillpost_net::http::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers.add("Authorization", "Basic " + quillpost_platform::base64_encode("alice:secret"), true);
  if (!body.empty()) request.headers.add("Content-Type", content_type);
  request.body = std::move(body);
  auto sent = runtime.block_on(client.send(std::move(request)));
  if (!sent) return std::nullopt;
  return std::move(*sent);
}

}  // namespace quillpost_test_support::radicale
