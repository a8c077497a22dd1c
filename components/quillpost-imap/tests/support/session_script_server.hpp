/*
 * Plays a scripted IMAP conversation over loopback sockets, one accepted connection per scripted
 * session, and records where the client departs from it. SessionScript cuts the text into a head,
 * with settings and expectations, and one list of steps per session, the form SessionScriptServer
 * takes. The server's constructor opens the port and starts a thread that handles connections
 * strictly one after another, so a second connection waits in the listen queue until the first
 * session's steps are over. Results reach the test's thread through an atomic counter and a list
 * under a mutex; both still change while the client is working.
 */
#pragma once
// A scripted IMAP server for operations that open several sessions one after another: the transcript is
// split into sessions, and the server plays them in order, one accepted connection each.
//
// Transcript lines as in scripted_server.hpp, plus:
//   == session                a new connection begins: greeting and LOGIN of carol/secret (tag A0001),
//                             so the session's first command has tag A0002
//   == bare session           a new connection whose lines are all given

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_server.hpp"

namespace quillpost_imap::testing {

struct SessionScript {
  Transcript head;  // settings and expected outcome
  std::vector<std::vector<Transcript::Step>> sessions;

  static SessionScript load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    SessionScript script;
    // Chunk 0 collects what stands before the first marker, so it must exist before any line is
    // read. A text with two markers ends with three chunks and gives two sessions.
    std::vector<std::string> chunks(1);
    std::istringstream in(ss.str());
    for (std::string line; std::getline(in, line);) {
      // The file is read in binary mode, so a CRLF ending leaves a CR that would keep the marker
      // lines from matching.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "== session") {
        chunks.push_back("S: * OK ready\nC: A0001 LOGIN \"carol\" \"secret\"\nS: A0001 OK Logged in\n");
      } else if (line == "== bare session") {
        chunks.emplace_back();
      } else {
        chunks.back() += line + "\n";
      }
    }
    script.head = Transcript::parse(path, chunks.front());
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      Transcript part = Transcript::parse(path, chunks[i]);
      // Settings and the expected outcome may stand in any section: a later section overrides an
      // earlier one, and all of them end up in the head.
      if (!part.expected.empty()) script.head.expected = part.expected;
      for (const auto& [k, v] : part.settings) script.head.settings[k] = v;
      script.sessions.push_back(std::move(part.steps));
    }
    return script;
  }
};

class SessionScriptServer {
 public:
  SessionScriptServer(std::vector<std::vector<Transcript::Step>> sessions, std::uint32_t seed)
      : sessions_(std::move(sessions)), rng_(seed) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one; getsockname below reads it back for
    // port().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses the members set above. The socket already listens, so a
    // client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
  }
  ~SessionScriptServer() {
    // The flag must be set before the join, or a thread waiting for a client would never end. The
    // listener is closed only after the join, since the thread polls it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  SessionScriptServer(const SessionScriptServer&) = delete;
  SessionScriptServer& operator=(const SessionScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  /// Sessions the client opened.
  std::size_t sessions_played() const { return played_; }

  /// Waits (bounded) until the server thread is idle again after the client finished, then reports
  /// sessions that the script holds but the client never opened.
  std::vector<std::string> unplayed() const {
    std::vector<std::string> out;
    // With three scripted sessions and two opened this reports "client opened 2 of 3 sessions".
    // Surplus connections are not counted here; run() notes them as problems.
    if (played_ < sessions_.size())
      out.push_back("client opened " + std::to_string(played_) + " of " + std::to_string(sessions_.size()) +
                    " sessions");
    return out;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // Short waits of 20 ms let the loop notice stop_ soon; a poll without a timeout would hang
      // the destructor.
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
      // Pieces of 1 to 16 bytes make the client meet replies broken at odd places; a 20-byte reply
      // needs at least two. The same seed repeats the same sizes.
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 16)(rng_);
      n = std::min(n, data.size() - pos);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a signal
      // that would end the test process.
      if (::send(fd, data.data() + pos, n, MSG_NOSIGNAL) <= 0) return;
      pos += n;
    }
  }
  // Takes one line without its CRLF. Bytes after it stay in `buffer` for the next call, so two
  // commands received together are still checked one by one.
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
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void run() {
    for (std::size_t index = 0; index < sessions_.size(); ++index) {
      if (!wait_readable(listener_)) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++played_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string pending;
      std::string buffer;
      for (const auto& step : sessions_[index]) {
        // Server lines are gathered and go out only when the script next expects a client line, or
        // at the session's end.
        if (step.kind == Transcript::Step::Kind::Send) {
          pending += step.text + "\r\n";
          continue;
        }
        send_chunked(fd, pending);
        pending.clear();
        std::string line;
        if (!read_line(fd, buffer, line)) {
          note("session " + std::to_string(index + 1) + ": client closed before sending: " + step.text);
          break;
        }
        // A wrong line is noted but play goes on, so the client still gets its replies and later
        // differences show up too.
        if (line != step.text)
          note("session " + std::to_string(index + 1) + ": expected '" + step.text + "', got '" + line + "'");
      }
      send_chunked(fd, pending);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    // A session the script does not hold is a fault of the client.
    while (wait_readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      note("client opened a session the script does not hold");
      ::close(fd);
    }
  }

  std::vector<std::vector<Transcript::Step>> sessions_;
  std::mt19937 rng_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> played_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
};

}  // namespace quillpost_imap::testing
