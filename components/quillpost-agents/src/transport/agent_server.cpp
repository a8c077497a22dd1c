#include "quillpost_agents/transport/agent_server.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quillpost_agents/transport/discovery.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_agents::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// One connection as the accept loop sees it, so that it can make room for a new one.
struct Connection {
  quillpost_platform::CancellationToken cut;
  // A connection has a place, or has only arrived: it then reads its request, which once complete claims a
  // place.
  bool placed = false;
  // Not placed yet: its place in the order of arrivals.
  std::optional<std::uint64_t> arrived_at;
  // Placed and its request not read whole yet: when that wait began, as a place in the order of waits.
  std::optional<std::uint64_t> waiting_since;
  bool evicted = false;
};

}  // namespace

struct AgentServer::State {
  explicit State(const asio::any_io_executor& io) : executor(io), acceptor(asio::make_strand(io)) {}

  // The io threads, for the connections; the acceptor has a strand of its own, on which it accepts and is
  // closed, so that a stop never touches it while another thread does (an io context runs several).
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  tcp::endpoint listening;
  std::shared_ptr<AgentService> service;
  std::string server_key;
  AgentServerOptions options;
  std::atomic<std::size_t> active{0};
  std::atomic<bool> running{false};

  // The places of the connections. A new connection takes a free place; when every place is taken it only
  // arrives and reads its request without one, and the complete request claims a place: the placed
  // connection that has waited longest for its current request is then closed unanswered to make room, so
  // that clients which send a byte now and then, or nothing at all, cannot keep out one that sends its
  // request at once, and one that has sent its request is never closed for one that has not. A connection
  // whose request has arrived (being checked, authenticated or served) is never closed for another; when all
  // are such, the claiming connection is closed unanswered. Arrivals are kept up to a number of their own,
  // the oldest closed for a newer one: a connection that is opened and closed at once, as fast as a local
  // program can, takes no place from one that sends its request a moment after connecting.
  std::mutex places_mutex;
  std::size_t placed = 0;                                         // placed and not closed for another
  std::map<std::uint64_t, std::shared_ptr<Connection>> arrivals;  // by their arrival
  std::map<std::uint64_t, std::shared_ptr<Connection>> waiting;   // placed ones, by the start of their wait
  std::uint64_t next_arrival = 0;
  std::uint64_t next_wait = 0;
  std::size_t ending = 0;  // connections closed to make room whose tasks have not ended yet
};

namespace {

using State = AgentServer::State;

constexpr std::string_view kDenied = "Agent access was denied. Check or reconnect this grant in Quillpost.";
// The failure of a connection whose first bytes found no place: it is closed without an answer.
constexpr std::string_view kNoPlace = "no place";

// Closes `connection` to make room (the lock is held).
void evict(State& state, std::shared_ptr<Connection> connection) {  // by value: the maps hold it
  connection->evicted = true;
  if (connection->waiting_since) state.waiting.erase(*connection->waiting_since);
  if (connection->arrived_at) state.arrivals.erase(*connection->arrived_at);
  connection->waiting_since.reset();
  connection->arrived_at.reset();
  if (connection->placed) --state.placed;
  connection->cut.cancel();
  ++state.ending;
}

// A new connection: placed when a place is free, else an arrival (the oldest arrival closed when there are
// as many as allowed); none while too many closed ones are still ending.
std::shared_ptr<Connection> admit(State& state) {
  std::lock_guard lock(state.places_mutex);
  if (state.ending >= state.options.max_connections + state.options.max_arrivals) return nullptr;
  auto connection = std::make_shared<Connection>();
  if (state.placed < state.options.max_connections) {
    connection->placed = true;
    ++state.placed;
  } else {
    if (state.arrivals.size() >= state.options.max_arrivals) {
      if (state.arrivals.empty()) return nullptr;
      evict(state, state.arrivals.begin()->second);
    }
    connection->arrived_at = state.next_arrival++;
    state.arrivals.emplace(*connection->arrived_at, connection);
  }
  state.active.fetch_add(1);
  return connection;
}

// The request of an arrival claims a place: a free one, else, for a complete request, that of the
// connection that has waited longest for its own. False when it was closed meanwhile or no place is to be
// had.
bool claim_place(State& state, const std::shared_ptr<Connection>& connection, bool complete) {
  std::lock_guard lock(state.places_mutex);
  if (connection->placed) return true;
  if (connection->evicted) return false;
  if (state.placed >= state.options.max_connections) {
    if (!complete || state.waiting.empty()) return false;
    evict(state, state.waiting.begin()->second);
  }
  state.arrivals.erase(*connection->arrived_at);
  connection->arrived_at.reset();
  connection->placed = true;
  ++state.placed;
  return true;
}

// A placed connection waits for a request from now on (`waiting`), or has it (or stopped waiting).
void set_waiting(State& state, const std::shared_ptr<Connection>& connection, bool waiting) {
  std::lock_guard lock(state.places_mutex);
  if (connection->evicted || !connection->placed) return;
  if (connection->waiting_since) state.waiting.erase(*connection->waiting_since);
  connection->waiting_since.reset();
  if (!waiting) return;
  connection->waiting_since = state.next_wait++;
  state.waiting.emplace(*connection->waiting_since, connection);
}

// Releases the connection's place when its task ends, however it ends.
struct ConnectionPlace {
  ConnectionPlace(std::shared_ptr<State> s, std::shared_ptr<Connection> c)
      : state(std::move(s)), connection(std::move(c)) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() {
    std::lock_guard lock(state->places_mutex);
    if (connection->waiting_since) state->waiting.erase(*connection->waiting_since);
    if (connection->arrived_at) state->arrivals.erase(*connection->arrived_at);
    if (connection->evicted) {
      --state->ending;
    } else if (connection->placed) {
      --state->placed;
    }
    state->active.fetch_sub(1);
  }
  std::shared_ptr<State> state;
  std::shared_ptr<Connection> connection;
};

bool transient_accept_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EPROTO:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool is_loopback(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  if (address.is_v6())
    return address.to_v6().is_loopback() ||
           (address.to_v6().is_v4_mapped() &&
            (asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint() >> 24) == 127);
  return false;
}

// Reads one request; bytes after it stay in `pending` for the next one. A placed connection counts as
// waiting until its request has been read whole, however quickly its bytes come. An arrival reads its
// request without a place and then claims one; with none to be had the read fails with kNoPlace.
asio::awaitable<std::expected<HttpRequest, std::string>> read_request(
    tcp::socket* socket, std::string* pending, State* state, std::shared_ptr<Connection> connection) {
  set_waiting(*state, connection, true);
  HttpRequestReader reader;
  std::size_t used = reader.feed(*pending);
  pending->erase(0, used);
  std::string buffer(kMaxHeadBytes, '\0');  // not std::array: g++ 12 cannot keep one in a coroutine frame
  while (reader.state() == HttpRequestReader::State::NeedMore) {
    boost::system::error_code error;
    const std::size_t n = co_await socket->async_read_some(asio::buffer(buffer),
                                                           asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      reader.finish();
      break;
    }
    const std::string_view got(buffer.data(), n);
    used = reader.feed(got);
    pending->append(got.substr(used));
  }
  const bool complete = reader.state() == HttpRequestReader::State::Done;
  if (!claim_place(*state, connection, complete)) co_return std::unexpected(std::string(kNoPlace));
  if (!complete) co_return std::unexpected(reader.error());
  co_return std::move(reader.request());
}

asio::awaitable<std::expected<HttpRequest, std::string>> read_request_in_time(
    tcp::socket* socket, std::string* pending, std::shared_ptr<State> state,
    std::shared_ptr<Connection> connection) {
  auto got =
      co_await quillpost_platform::with_timeout(*state->options.clock, state->options.read_limit,
                                                read_request(socket, pending, state.get(), connection));
  set_waiting(*state, connection, false);
  if (!got) co_return std::unexpected(std::string("timed out"));
  co_return std::move(*got);
}

asio::awaitable<bool> write_text(tcp::socket* socket, std::string text) {
  boost::system::error_code error;
  co_await asio::async_write(*socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

asio::awaitable<bool> answer(tcp::socket* socket, std::uint16_t status, json body, bool keep_alive) {
  auto written = co_await write_text(socket, http_response_text(status, body, keep_alive));
  co_return written;
}

// The answer text of an HTTP-level refusal {"error": text}, built outside any coroutine frame (g++ 12
// cannot keep an initializer list in one).
std::string refusal_text(std::uint16_t status, std::string_view text) {
  return http_response_text(status, json{{"error", text}}, false);
}

std::string proof_text(std::string proof) {
  return http_response_text(200, json{{"proof", std::move(proof)}}, true);
}

asio::awaitable<bool> refuse(tcp::socket* socket, std::uint16_t status, std::string_view text) {
  auto written = co_await write_text(socket, refusal_text(status, text));
  co_return written;
}

std::string bearer_token(const HttpRequest& request) {
  const std::string* authorization = request.header("authorization");
  if (authorization == nullptr || !authorization->starts_with("Bearer ")) return {};
  return authorization->substr(7);
}

bool is_challenge(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The JSON-RPC exchange of the second request, after its route and content type were checked: the token,
// the body and the message. Writes the answer; a notification is refused as a request without an id (the
// bridge answers notifications itself).
asio::awaitable<void> serve_message(tcp::socket* socket, HttpRequest request, std::shared_ptr<State> state) {
  std::string token = bearer_token(request);
  if (token.size() > kMaxTokenBytes) {
    co_await refuse(socket, 401, kDenied);
    co_return;
  }
  auto authenticated = co_await state->service->authenticate(token);
  if (!authenticated) {
    co_await refuse(socket, 401, kDenied);
    co_return;
  }
  auto message = parse_message(request.body);
  if (!message && message.error() != quillpost_contracts::json::ParseRefusal::NotJson) {
    // Valid JSON, but nested deeper or holding more values than are read: a JSON-RPC parse error, since no
    // id can be known.
    co_await answer(socket, 200, jsonrpc_error(nullptr, -32700, "Invalid JSON"), false);
    co_return;
  }
  if (!message) {
    co_await refuse(socket, 400, "Invalid JSON request");
    co_return;
  }
  json response = co_await handle_jsonrpc_message(std::move(*message), std::move(token), state->service);
  co_await answer(socket, 200, std::move(response), false);
}

asio::awaitable<void> handle_connection(tcp::socket* socket, std::shared_ptr<State> state,
                                        std::shared_ptr<Connection> connection) {
  std::string pending;
  auto first = co_await read_request_in_time(socket, &pending, state, connection);
  if (!first && first.error() == kNoPlace) co_return;
  if (!first) {
    co_await refuse(socket, 400, "Invalid request");
    co_return;
  }
  if (!check_request_origin(*first, state->listening)) {
    co_await refuse(socket, 403, "Origin or host rejected");
    co_return;
  }
  const std::string& target = first->target;
  if (first->method != "GET" || target.size() != 74 || !target.starts_with("/identity/") ||
      !is_challenge(std::string_view(target).substr(10)) || !first->body.empty()) {
    co_await refuse(socket, 400, "Server identity check required");
    co_return;
  }
  const std::string proof = server_proof(state->server_key, std::string_view(target).substr(10));
  auto proved = co_await write_text(socket, proof_text(proof));
  if (!proved) co_return;

  auto second = co_await read_request_in_time(socket, &pending, state, std::move(connection));
  if (!second) {
    co_await refuse(socket, 400, "Invalid request");
    co_return;
  }
  if (!check_request_origin(*second, state->listening)) {
    co_await refuse(socket, 403, "Origin or host rejected");
    co_return;
  }
  const std::string* type = second->header("content-type");
  if (second->method != "POST" || second->target != "/request" || type == nullptr ||
      *type != "application/json") {
    co_await refuse(socket, 400, "Invalid request");
    co_return;
  }
  co_await serve_message(socket, std::move(*second), std::move(state));
}

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<State> state,
                                     std::shared_ptr<Connection> connection) {
  ConnectionPlace place(state, connection);
  auto finished = co_await quillpost_platform::with_cancellation(
      connection->cut,
      quillpost_platform::with_timeout(*state->options.clock, state->options.connection_limit,
                                       handle_connection(&socket, state, connection)));
  (void)finished;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> serve_connections(std::shared_ptr<State> state) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (!transient_accept_error(error) || !state->acceptor.is_open()) break;
      // Out of descriptors or buffers: give the connections in progress a moment to end.
      if (error.value() != ECONNABORTED && error.value() != EINTR) {
        auto slept = co_await state->options.clock->sleep_for(std::chrono::milliseconds(50));
        if (!slept) break;
      }
      continue;
    }
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    boost::system::error_code ignored;
    if (peer_error || !is_loopback(peer)) {
      socket.close(ignored);
      continue;
    }
    // With no place or room to arrive the connection is closed at once, without an answer, rather than
    // queued.
    auto connection = admit(*state);
    if (!connection) {
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(state->executor, run_connection(std::move(socket), state, std::move(connection)),
                   asio::detached);
  }
  state->running = false;
}

}  // namespace

bool check_request_origin(const HttpRequest& request, const tcp::endpoint& listening) {
  const auto address = listening.address();
  const std::string expected = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) +
                               ":" + std::to_string(listening.port());
  const std::string* host = request.header("host");
  if (host == nullptr || *host != expected) return false;
  return request.header("origin") == nullptr && request.header("proxy-authorization") == nullptr;
}

std::expected<std::shared_ptr<AgentServer>, std::string> AgentServer::start(
    asio::any_io_executor executor, std::shared_ptr<AgentService> service, std::string server_key,
    AgentServerOptions options) {
  if (options.clock == nullptr || !service)
    return std::unexpected(std::string("agent server set-up incomplete"));
  std::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_shared<State>(executor);
  boost::system::error_code error;
  state->acceptor.open(tcp::v4(), error);
  if (!error) state->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) state->listening = state->acceptor.local_endpoint(error);
  if (error) return std::unexpected(error.message());
  state->service = std::move(service);
  state->server_key = std::move(server_key);
  state->options = options;
  state->running = true;
  asio::co_spawn(state->acceptor.get_executor(), serve_connections(state), asio::detached);
  return std::make_shared<AgentServer>(std::move(state));
}

AgentServer::~AgentServer() { stop(); }

tcp::endpoint AgentServer::endpoint() const { return state_->listening; }
bool AgentServer::running() const { return state_->running; }
std::size_t AgentServer::active_connections() const { return state_->active; }

void AgentServer::stop() {
  // On the acceptor's strand: after a wait for a connection has started there, and never beside another
  // stop (the destructor stops once more).
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace quillpost_agents::transport
