#pragma once
// FakeDnsServer: a scripted DNS responder for tests. It listens on 127.0.0.1 on one port number for
// both UDP and TCP, on its own thread, and answers from a table: SRV, MX, A and AAAA records, or a
// chosen failure (NXDOMAIN, SERVFAIL, REFUSED, or silence so that the client times out). A UDP answer
// that does not fit in 512 bytes is sent truncated, as a real server does, so clients retry over TCP.
// Names are matched without regard to ASCII case and trailing dots; a name not in the table gives
// NXDOMAIN, a name in the table without records of the asked type gives an empty answer (NODATA).
// A name can be made slow: its answers leave after a delay, while other names are answered at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_test_support {

class FakeDnsServer {
 public:
  enum class QueryType : std::uint16_t { A = 1, MX = 15, AAAA = 28, SRV = 33 };
  enum class Failure { NxDomain, ServFail, Refused, Silence };

  struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;  // "." for the root name
  };
  struct Mx {
    std::uint16_t preference = 0;
    std::string exchange;
  };

  // Binds and starts answering. Aborts the test process when no loopback port can be bound.
  FakeDnsServer();
  // The same on 127.0.0.1 at `port` (53 for a test that points the system resolver at this server).
  explicit FakeDnsServer(std::uint16_t port);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  // Records answered in the order given. Adding to a name replaces nothing: records accumulate.
  void add_srv(std::string_view name, Srv record);
  void add_mx(std::string_view name, Mx record);
  void add_a(std::string_view name, std::array<std::uint8_t, 4> address);
  void add_aaaa(std::string_view name, std::array<std::uint8_t, 16> address);
  // Every query for `name` of type `type` fails this way (instead of being answered from the records).
  void fail(std::string_view name, QueryType type, Failure failure);
  // Every answer for `name`, of any type, leaves `delay` after its query arrived.
  void delay(std::string_view name, std::chrono::milliseconds delay);

  // Queries received so far for `name` and `type`, over UDP and over TCP.
  std::size_t udp_queries(std::string_view name, QueryType type) const;
  std::size_t tcp_queries(std::string_view name, QueryType type) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quillpost_test_support
