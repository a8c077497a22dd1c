#pragma once
// DNS lookups (SRV, MX, A, AAAA) on c-ares, driven from the shared Asio runtime: c-ares sockets are
// watched by Asio descriptors and its time-outs by one steady timer, so no thread waits for a query.
//
//   auto config = co_await runtime.blocking([] { return read_resolv_conf(); });   // file I/O off the io
//   threads auto resolver = QP_CO_TRY(Resolver::create(executor, QP_CO_TRY(std::move(config)))); auto r =
//   co_await resolver.lookup_srv("_imaps._tcp.example.org."); auto targets =
//   order_srv(QP_CO_TRY(std::move(r)));
//
// Names are queried as given (no search list); a trailing dot is allowed. Records come back in the
// order of the answer; order_srv and sort_mx put them in the order mail discovery uses.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace quillpost_net::dns {

enum class DnsErrorKind {
  NoConfiguration,  // no resolver configuration: unreadable file, no name server, bad address
  NotFound,         // NXDOMAIN: the name does not exist
  NoData,           // the name exists but has no records of the asked type
  ServerFailure,    // no server gave a usable answer: SERVFAIL, REFUSED or NOTIMP (each server is
                    // tried in turn), or every server's port closed
  TimedOut,         // no answer within the time allowed (per query, times the attempts)
  BadResponse,      // an answer that cannot be read
  Cancelled,        // the caller cancelled the lookup
  Failed,           // anything else c-ares reports (out of memory, bad name, ...)
};

struct DnsError {
  DnsErrorKind kind = DnsErrorKind::Failed;
  std::string message;
  friend bool operator==(const DnsError&, const DnsError&) = default;
};

struct NameServer {
  boost::asio::ip::address address;
  std::uint16_t port = 53;
};

struct ResolverConfig {
  std::vector<NameServer> servers;          // asked in order; at least one
  std::chrono::milliseconds timeout{2000};  // for one query
  int attempts = 1;                         // tries per server
  bool tcp_only = false;  // ask over TCP from the start (UDP otherwise, TCP after a truncated answer)
};

// Reads a resolver configuration in the resolv.conf format: every "nameserver" line gives a server on
// port 53; everything else is ignored, and timeout and attempts keep the values above (2 s, one
// attempt), whatever the file says. Errors: NoConfiguration (no usable "nameserver" line).
std::expected<ResolverConfig, DnsError> parse_resolv_conf(std::string_view text);

// parse_resolv_conf of the file at `path`. Blocking file I/O: run it on the blocking pool.
// Errors: NoConfiguration (file unreadable, or no usable server).
std::expected<ResolverConfig, DnsError> read_resolv_conf(
    const std::filesystem::path& path = "/etc/resolv.conf");

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // without trailing dot; empty for the root name "."
  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

struct MxRecord {
  std::uint16_t preference = 0;
  std::string exchange;  // without trailing dot
  friend bool operator==(const MxRecord&, const MxRecord&) = default;
};

// One resolver: a c-ares channel bound to an executor. Copies share the channel. Lookups may run
// concurrently from any thread; each is cancellable through its Asio cancellation slot (the awaiting
// coroutine resumes at once with Cancelled; the query itself ends by its own time-out). The channel is
// closed when the last copy and the last running lookup are gone.
class Resolver {
 public:
  // Errors: NoConfiguration (no servers), Failed (c-ares could not set up the channel).
  static std::expected<Resolver, DnsError> create(boost::asio::any_io_executor executor,
                                                  ResolverConfig config);

  // Every lookup's errors: NotFound, NoData, ServerFailure, TimedOut, BadResponse, Cancelled, Failed.
  boost::asio::awaitable<std::expected<std::vector<SrvRecord>, DnsError>> lookup_srv(std::string name);
  boost::asio::awaitable<std::expected<std::vector<MxRecord>, DnsError>> lookup_mx(std::string name);
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address_v4>, DnsError>> lookup_a(
      std::string name);
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address_v6>, DnsError>> lookup_aaaa(
      std::string name);
  // A and AAAA together (IPv6 addresses first). Fails only when both fail; the error is then that of
  // the A lookup.
  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, DnsError>> lookup_host(
      std::string name);

  struct Impl;

 private:
  explicit Resolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Picks a number from 0 to `upper`, both included, uniformly. Injectable for tests.
using PickUniform = std::function<std::uint64_t(std::uint64_t upper)>;

// Service records in the order of RFC 2782: sorted by priority, then weight (ties keep answer order);
// then drawn one at a time from the lowest remaining priority, where a draw picks R from 0 to the
// group's weight sum and takes the first record whose running weight total reaches R (uniformly among
// the group when all weights are 0).
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records, const PickUniform& pick);
// The same with a per-thread random generator.
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records);

// Mail exchangers by preference, lowest first; ties keep answer order.
std::vector<MxRecord> sort_mx(std::vector<MxRecord> records);

}  // namespace quillpost_net::dns
