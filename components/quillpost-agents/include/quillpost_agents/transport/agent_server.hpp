#pragma once
// The agent server on 127.0.0.1: an accept loop that serves at most a fixed number of connections at once,
// each under a time limit. Every connection first asks GET /identity/<challenge> (the server proves it holds
// the key of bridge.json, so that an agent knows whom it hands its token to), then on the same connection
// POST /request with one JSON-RPC message; any other first request is refused.
//
// Every request must name the server exactly in its Host header and carry no Origin or Proxy-Authorization
// header: a page in a browser and a DNS-rebinding name are refused with 403.
//
// When every place is taken, a new connection arrives without a place and reads its request; once that is
// complete it takes the place of the one that has waited longest for its next request, which is closed
// unanswered: clients that dribble their requests, or open connections and send nothing, cannot shut out one
// that sends its request at once, and never take its place themselves. Connections whose request has
// arrived keep their places; when all of them are such, the connection that claims a place is closed
// unanswered. Arrivals are kept up to a number of their own, the oldest closed for a newer one, so that a
// connection gets its chance to send its request before others opened after it can close it.
//
// A transient accept failure (a connection aborted before it was taken, no descriptors or buffers left, an
// interrupted call) never stops the loop.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/transport/http_request.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_agents::transport {

inline constexpr std::size_t kMaxConcurrentConnections = 16;
inline constexpr std::size_t kMaxTokenBytes = 512;

struct AgentServerOptions {
  /// The clock of the time limits; must outlive the server.
  quillpost_platform::Clock* clock = nullptr;
  std::size_t max_connections = kMaxConcurrentConnections;
  /// Connections beyond the places, reading their requests.
  std::size_t max_arrivals = 4 * kMaxConcurrentConnections;
  /// For each request to arrive, counted from the connection's start or the previous answer.
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(5);
  /// For the whole connection, the agent service call included.
  std::chrono::steady_clock::duration connection_limit = std::chrono::seconds(60);
};

/// Whether the request may be served: Host exactly "127.0.0.1:<port>" of the listener, no Origin and no
/// Proxy-Authorization header.
bool check_request_origin(const HttpRequest& request, const boost::asio::ip::tcp::endpoint& listening);

class AgentServer {
 public:
  struct State;

  /// Listens on 127.0.0.1 at a port the system chooses and starts the accept loop on `executor`. Ignores
  /// SIGPIPE for the process (a peer that went away never ends the program). Errors: a text.
  static std::expected<std::shared_ptr<AgentServer>, std::string> start(boost::asio::any_io_executor executor,
                                                                        std::shared_ptr<AgentService> service,
                                                                        std::string server_key,
                                                                        AgentServerOptions options);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  /// Whether the accept loop still runs.
  bool running() const;
  /// Connections being served now, those still waiting for a place among them.
  std::size_t active_connections() const;
  /// Closes the listener; connections in progress finish within their limit.
  void stop();

  explicit AgentServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillpost_agents::transport
