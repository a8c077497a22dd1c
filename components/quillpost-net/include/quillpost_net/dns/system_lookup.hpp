#pragma once
// Host lookups through the system resolver (getaddrinfo: the hosts file, then the name servers of the
// system's configuration), each as a job of the runtime's blocking pool (a thread of its own for an executor
// of no runtime). A slow answer therefore holds neither the io threads nor the one resolver thread that
// Asio's own resolver shares between all the connections of a runtime, and lookups started together run
// together.
//
//   auto found = co_await with_timeout(clock, 4s, lookup_system_host("img.example.org", 443));
//
// A lookup is cancellable through its Asio cancellation slot: the awaiting coroutine resumes at once with
// Cancelled, and the answer, when the system resolver gives it later, is dropped.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillpost_net/dns/resolver.hpp"

namespace quillpost_net::dns {

// The stream endpoints of `host` at `port`, in the system resolver's order.
// Errors: NotFound (the name has no address), Cancelled, Failed (anything else the resolver reports).
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, DnsError>>
lookup_system_host(std::string host, std::uint16_t port);

}  // namespace quillpost_net::dns
