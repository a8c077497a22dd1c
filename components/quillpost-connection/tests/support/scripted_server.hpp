#pragma once
// A scripted mail server on a loopback port for the client tests, and the transcript files that drive it.
//
// Transcript lines:
//   # comment                 ignored
//   @ key: value              a setting of the case (op, user, password, ...)
//   S: text                   the server sends text + CRLF
//   C: text                   the client must send exactly text + CRLF
//   S! hang                   the server stops answering but keeps the connection open
//   S! wait N                 the server is silent while the test's clock moves N seconds on, then goes on
//   = result                  the expected outcome ("ok", or "Kind: text")
// After the last line the server closes the connection. A transcript split into sessions (see
// SessionScript) is played one accepted connection per session. The server sends its bytes in random chunks
// (seed logged by the test) so that replies arrive split at arbitrary points.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_connection::testing {

struct Transcript {
  struct Step {
    enum class Kind { Send, Expect, Hang, Wait } kind;
    std::string text;
  };
  std::string name;
  std::map<std::string, std::string> settings;
  std::vector<Step> steps;
  std::string expected;

  std::string setting(const std::string& key, const std::string& fallback = "") const {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
  }

  static Transcript parse(const std::string& name, const std::string& body) {
    Transcript t;
    t.name = name;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("@ ", 0) == 0) {
        auto colon = line.find(':');
        t.settings[line.substr(2, colon - 2)] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
      } else if (line.rfind("S: ", 0) == 0 || line == "S:") {
        t.steps.push_back({Step::Kind::Send, line.size() > 3 ? line.substr(3) : ""});
      } else if (line.rfind("C: ", 0) == 0) {
        t.steps.push_back({Step::Kind::Expect, line.substr(3)});
      } else if (line == "S! hang") {
        t.steps.push_back({Step::Kind::Hang, ""});
      } else if (line.rfind("S! wait ", 0) == 0) {
        t.steps.push_back({Step::Kind::Wait, line.substr(8)});
      } else if (line.rfind("= ", 0) == 0) {
        t.expected = line.substr(2);
      } else {
        throw std::runtime_error("bad transcript line in " + name + ": " + line);
      }
    }
    return t;
  }

  static Transcript load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(path, ss.str());
  }
};

/// Plays scripted sessions on a loopback port: one accepted connection per session, in order. A
/// connection beyond the script is a fault of the client and is noted.
class ScriptedServer {
 public:
  /// One connection playing `steps`.
  ScriptedServer(std::vector<Transcript::Step> steps, std::uint32_t seed)
      : ScriptedServer(std::vector<std::vector<Transcript::Step>>{std::move(steps)}, seed) {}

  /// With `together` above one, the first `together` sessions are played only once that many connections
  /// are open: operations started at once then cannot finish before the others have connected.
  ScriptedServer(std::vector<std::vector<Transcript::Step>> sessions, std::uint32_t seed,
                 std::size_t together = 1)
      : sessions_(std::move(sessions)), rng_(seed), together_(std::min(together, sessions_.size())) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// True once the script reached "S! hang": the client now waits for an answer that never comes.
  bool hanging() const { return hanging_; }
  /// The seconds a "S! wait" step asks the clock to move on; 0 when the server is not waiting.
  int waiting_seconds() const { return waiting_; }
  /// The clock has moved on: the waiting server goes on with its script.
  void waited() { waiting_ = 0; }
  /// Mismatches between what the client sent and the script; empty when it followed the script.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  /// Everything the client sent.
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  /// Sessions the client opened.
  std::size_t sessions_played() const { return played_; }
  /// Sessions the script holds that the client never opened.
  std::vector<std::string> unplayed() const {
    std::vector<std::string> out;
    if (played_ < sessions_.size())
      out.push_back("client opened " + std::to_string(played_) + " of " + std::to_string(sessions_.size()) +
                    " sessions");
    return out;
  }

 private:
  bool wait_readable(
      int fd, std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void note(std::string problem) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(problem));
  }

  void send_chunked(int fd, const std::string& data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 16)(rng_);
      n = std::min(n, data.size() - pos);
      if (::send(fd, data.data() + pos, n, MSG_NOSIGNAL) <= 0) return;
      pos += n;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Reads one CRLF-terminated line from the client (false when it closed).
  bool read_line(int fd, std::string& buffer, std::string& line) {
    for (;;) {
      const auto crlf = buffer.find("\r\n");
      if (crlf != std::string::npos) {
        line = buffer.substr(0, crlf);
        buffer.erase(0, crlf + 2);
        return true;
      }
      if (!wait_readable(fd)) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      {
        std::lock_guard lock(mutex_);
        received_.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void play(int fd, std::size_t index) {
    // Problems of a script with several sessions say which one.
    const std::string where = sessions_.size() > 1 ? "session " + std::to_string(index + 1) + ": " : "";
    std::string pending;
    std::string buffer;
    for (const auto& step : sessions_[index]) {
      if (step.kind == Transcript::Step::Kind::Send) {
        pending += step.text + "\r\n";
        continue;
      }
      send_chunked(fd, pending);
      pending.clear();
      if (step.kind == Transcript::Step::Kind::Wait) {
        waiting_ = std::stoi(step.text);
        while (waiting_ > 0 && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (step.kind == Transcript::Step::Kind::Hang) {
        hanging_ = true;
        // Keep the connection open, reading whatever comes, until the client gives up.
        std::string ignored;
        while (read_line(fd, buffer, ignored)) {
        }
        return;
      }
      std::string line;
      if (!read_line(fd, buffer, line)) {
        note(where + "client closed before sending: " + step.text);
        break;
      }
      if (line != step.text) note(where + "expected '" + step.text + "', got '" + line + "'");
    }
    send_chunked(fd, pending);
  }

  int accept_session(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    if (!wait_readable(listener_, until)) return -1;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return -1;
    ++played_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  void run() {
    // The sessions played together wait for one another a few seconds at most: a client that opens fewer
    // gets the ones it opened played, and the test sees the sessions it left unplayed.
    std::vector<int> waiting;
    auto until = std::chrono::steady_clock::time_point::max();
    while (waiting.size() < together_) {
      const int fd = accept_session(until);
      if (fd < 0) break;
      waiting.push_back(fd);
      until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    const bool all_came = waiting.size() == together_;
    for (std::size_t index = 0; index < sessions_.size(); ++index) {
      int fd = -1;
      if (index < waiting.size()) {
        fd = waiting[index];
      } else if (all_came) {
        fd = accept_session();
      }
      if (fd < 0) return;
      play(fd, index);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    while (wait_readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      note("client opened a session the script does not hold");
      ::close(fd);
    }
  }

  std::vector<std::vector<Transcript::Step>> sessions_;
  std::mt19937 rng_;
  std::size_t together_ = 1;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hanging_{false};
  std::atomic<int> waiting_{0};
  std::atomic<std::size_t> played_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
  std::string received_;
};

/// The transcripts (`*.txt`) in the named folders under `root`, sorted.
inline std::vector<std::filesystem::path> transcript_files(const std::filesystem::path& root,
                                                           std::initializer_list<const char*> folders) {
  std::vector<std::filesystem::path> out;
  for (const char* folder : folders) {
    for (const auto& e : std::filesystem::directory_iterator(root / folder))
      if (e.path().extension() == ".txt") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// A test name from a transcript's folder and file name.
inline std::string transcript_test_name(const std::filesystem::path& path) {
  std::string name = path.parent_path().filename().string() + "_" + path.stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

inline boost::asio::awaitable<void> deliver_result(boost::asio::awaitable<std::string> run,
                                                   std::promise<std::string>* out) {
  out->set_value(co_await std::move(run));
}

/// Runs one client case against a transcript's server, answering in three rounds whose reads are split at
/// random places (the seed of each round is traced), and compares the client's result with the expected one.
/// Time stands still until the server hangs, then moves on one second at a time until the client gives up; a
/// server's "S! wait N" moves it on N seconds at once.
using TranscriptClient = std::function<boost::asio::awaitable<std::string>(quillpost_platform::ManualClock&,
                                                                           Transcript, std::uint16_t port)>;
/// Moves a manual clock on while a scripted server hangs, a second per call, but only once the server
/// has been silent for a while in real time: the client first gets to read what was sent before the
/// silence, so a busy machine never turns a late read into an earlier time-out.
class HangClock {
 public:
  explicit HangClock(quillpost_platform::ManualClock& clock) : clock_(clock) {}
  void tick(bool hanging) {
    if (!hanging) {
      since_.reset();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    if (now - *since_ >= std::chrono::milliseconds(200) && clock_.sleeper_count() > 0) {
      clock_.advance(std::chrono::seconds(1));
    }
  }

 private:
  quillpost_platform::ManualClock& clock_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

inline boost::asio::awaitable<void> nothing() { co_return; }

/// Lets the io thread run what is queued on it, and what that queues, several rounds deep: after the clock
/// moves on, the sleepers it woke reach their waiters before the server sends its next line. (A limit that
/// ran out during a server's wait must be seen first, as it would be in real time, where the line comes
/// later.) Needs a runtime of one io thread, whose queue runs in order.
inline void settle(quillpost_platform::Runtime& rt) {
  for (int round = 0; round < 8; ++round) rt.block_on(nothing());
}

inline void replay_with_random_splits(const std::filesystem::path& path, const TranscriptClient& client) {
  const Transcript t = Transcript::load(path.string());
  ASSERT_FALSE(t.expected.empty()) << "transcript without expected result";
  // The clock outlives the runtime: coroutines still unwinding after a case may touch it.
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt(quillpost_platform::Runtime::Options{.io_threads = 1});
  const std::uint32_t first_seed = std::random_device{}();
  for (std::uint32_t round = 0; round < 3; ++round) {
    const std::uint32_t seed = first_seed + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScriptedServer server(t.steps, seed);
    std::promise<std::string> done;
    auto result = done.get_future();
    rt.spawn(deliver_result(client(clock, t, server.port()), &done));
    quillpost_connection::testing::HangClock hang(clock);
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (const int seconds = server.waiting_seconds(); seconds > 0) {
        clock.advance(std::chrono::seconds(seconds));
        settle(rt);
        server.waited();
      }
      hang.tick(server.hanging());
    }
    EXPECT_EQ(result.get(), t.expected);
    EXPECT_TRUE(server.problems().empty()) << (server.problems().empty() ? "" : server.problems().front());
  }
}

}  // namespace quillpost_connection::testing
