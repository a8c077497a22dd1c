#pragma once
// A loopback relay between an IMAP client and the test Dovecot's plaintext listener that can cut the
// connection at one chosen client command, as a killed process would leave it: before the command reaches
// the server, or after the server has carried it out but before its answer reaches the client. Commands
// are counted over every connection from the moment the cut is armed, or picked by their first line (each
// matching command in turn, on whichever connection it comes); literals are followed in both directions so
// that message bytes are never taken for commands or answers. A command picked by its first line can also
// be held, as a link that stalls holds it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillpost_imap::testing {

class CutProxy {
 public:
  explicit CutProxy(std::uint16_t upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  ~CutProxy() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  /// Cuts at the `nth` client command (1 = the first one sent after this call): before it reaches the
  /// server, or, with `after_answer`, once the server's tagged answer to it has come.
  void arm(std::size_t nth, bool after_answer) {
    commands_ = 0;
    cut_ = false;
    after_ = after_answer;
    nth_ = nth;
  }
  /// Cuts the client commands whose first line (without CRLF) `matches`, one after the other: the first
  /// such command as `after_answer.front()` says, the next one as the second entry, and so on; commands
  /// after the last entry pass. Counted commands (`arm`) are not cut meanwhile.
  void arm_matching(std::function<bool(const std::string&)> matches, std::vector<bool> after_answer) {
    std::lock_guard lock(mutex_);
    matches_ = std::move(matches);
    planned_.assign(after_answer.begin(), after_answer.end());
    matched_cuts_ = 0;
  }
  /// Holds the first client command whose first line (without CRLF) `matches`, as a link that stalls
  /// holds it: it never reaches the server, and its connection stays open and silent (nothing more passes
  /// either way) until the client closes it. Commands after it pass.
  void hold_matching(std::function<bool(const std::string&)> matches) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(matches);
  }
  void disarm() {
    nth_ = 0;
    std::lock_guard lock(mutex_);
    planned_.clear();
    hold_ = nullptr;
  }
  /// How many commands picked by `arm_matching` were cut.
  std::size_t matched_cuts() const {
    std::lock_guard lock(mutex_);
    return matched_cuts_;
  }
  bool cut() const { return cut_; }
  /// Waits until the server has carried out every command that reached it on the cut connection. A killed
  /// client's server goes on with what it received (an APPEND whose bytes all came is stored); a client
  /// started again later finds it done. A repeat that begins at once could otherwise look for a message
  /// before the server has stored it.
  void wait_until_settled() const {
    for (int i = 0; i < 6000 && draining_ > 0; ++i) ::usleep(5000);
  }
  /// The command that was cut (its first line), for messages.
  std::string cut_command() const {
    std::lock_guard lock(mutex_);
    return cut_line_;
  }

 private:
  // Splits a byte stream into lines, passing literal bytes through whole.
  struct Reader {
    std::string buffer;
    std::uint64_t literal = 0;  // literal bytes still to pass
    bool in_command = false;    // client side: the current command continues after a literal

    // The next piece: a literal chunk (is_line false) or a whole line with its CRLF; nothing when more bytes
    // are needed.
    std::optional<std::pair<std::string, bool>> next() {
      if (literal > 0) {
        if (buffer.empty()) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(literal, buffer.size()));
        std::string chunk = buffer.substr(0, n);
        buffer.erase(0, n);
        literal -= n;
        return std::pair(std::move(chunk), false);
      }
      const auto end = buffer.find("\r\n");
      if (end == std::string::npos) return std::nullopt;
      std::string line = buffer.substr(0, end + 2);
      buffer.erase(0, end + 2);
      literal = literal_after(line);
      return std::pair(std::move(line), true);
    }

    static std::uint64_t literal_after(const std::string& line) {
      if (line.size() < 5 || line[line.size() - 3] != '}') return 0;
      const auto open = line.rfind('{');
      if (open == std::string::npos) return 0;
      std::string digits = line.substr(open + 1, line.size() - 3 - open - 1);
      if (!digits.empty() && digits.back() == '+') digits.pop_back();
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
      return std::strtoull(digits.c_str(), nullptr, 10);
    }
  };

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    for (int fd : {client, server}) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Reader from_client, from_server;
    std::optional<std::string> awaited_tag;  // the cut command's tag, when cutting after its answer
    std::vector<std::string> unanswered;     // tags of the commands passed to the server, until answered
    bool cut_here = false;
    bool held = false;  // a held command stalled the connection
    bool open = true;
    // Ends the relaying here; the server's side is then drained below.
    auto cut_now = [&] {
      cut_here = true;
      ++draining_;
      cut_ = true;
      open = false;
    };
    while (open && !stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int side = 0; side < 2 && open; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fds[side].fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        if (held) continue;
        Reader& reader = side == 0 ? from_client : from_server;
        reader.buffer.append(chunk, static_cast<std::size_t>(n));
        while (open) {
          auto piece = reader.next();
          if (!piece) break;
          auto& [bytes, is_line] = *piece;
          if (side == 0 && is_line && !reader.in_command) {
            // A new command begins.
            const std::size_t count = ++commands_;
            if (held_now(bytes.substr(0, bytes.size() - 2))) {
              held = true;
              break;
            }
            const auto picked = picked_mode(bytes.substr(0, bytes.size() - 2));
            if ((nth_ != 0 && count == nth_ && !cut_) || picked) {
              {
                std::lock_guard lock(mutex_);
                cut_line_ = bytes.substr(0, bytes.size() - 2);
              }
              if (!(picked ? *picked : after_.load())) {
                cut_now();
                break;
              }
              awaited_tag = bytes.substr(0, bytes.find(' ')) + " ";
            }
          }
          const bool starts_command = side == 0 && is_line && !reader.in_command;
          if (side == 0 && is_line) reader.in_command = reader.literal > 0;
          if (side == 1 && is_line) answered(unanswered, bytes);
          if (side == 1 && is_line && awaited_tag && bytes.rfind(*awaited_tag, 0) == 0) {
            cut_now();
            break;
          }
          if (!send_all(side == 0 ? server : client, bytes)) open = false;
          const auto tag_end = bytes.find(' ');
          if (starts_command && open && tag_end != std::string::npos)
            unanswered.push_back(bytes.substr(0, tag_end + 1));
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    if (cut_here) {
      // The client is gone; the server still answers what it was given. Answers to pipelined commands may
      // have come in the same read as the one the cut waited for: those are taken first, or the wait below
      // would last its whole limit for answers that already came.
      while (auto piece = from_server.next()) {
        if (piece->second) answered(unanswered, piece->first);
      }
      for (int waited = 0; !unanswered.empty() && waited < 30'000; waited += 20) {
        pollfd p{server, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        from_server.buffer.append(chunk, static_cast<std::size_t>(n));
        while (auto piece = from_server.next()) {
          if (piece->second) answered(unanswered, piece->first);
        }
      }
      --draining_;
    }
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  // How a command picked by `arm_matching` is cut (true: after its answer); none when it is not picked.
  std::optional<bool> picked_mode(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (planned_.empty() || !matches_ || !matches_(line)) return std::nullopt;
    const bool after = planned_.front();
    planned_.pop_front();
    ++matched_cuts_;
    return after;
  }

  // Whether the command of `line` is the one to hold (the hold is then used up).
  bool held_now(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!hold_ || !hold_(line)) return false;
    hold_ = nullptr;
    return true;
  }

  // Takes the command whose tagged answer `line` is off the list.
  static void answered(std::vector<std::string>& unanswered, const std::string& line) {
    std::erase_if(unanswered, [&](const std::string& tag) { return line.rfind(tag, 0) == 0; });
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> commands_{0};
  std::atomic<std::size_t> nth_{0};
  std::atomic<bool> after_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> draining_{0};
  mutable std::mutex mutex_;
  std::string cut_line_;
  std::function<bool(const std::string&)> matches_;
  std::deque<bool> planned_;
  std::function<bool(const std::string&)> hold_;
  std::size_t matched_cuts_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

}  // namespace quillpost_imap::testing
