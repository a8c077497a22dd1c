#include "quillpost_net/http/http_client.hpp"
#include "quillpost_net/tls/key_exchange.hpp"
#include "quillpost_net/tls/root_authorities.hpp"
#include "quillpost_platform/result.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillpost_net::http {

namespace asio = boost::asio;

namespace {

// Whether curl's chosen address is one the caller allowed.
bool peer_allowed(const std::vector<AllowedPeer>& allowed, const curl_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (address.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in->sin_port);
  } else if (address.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  return std::find(allowed.begin(), allowed.end(), AllowedPeer{text, port}) != allowed.end();
}

using Result = std::expected<HttpResponse, HttpError>;

void global_init_once() {
  // libcurl's global state (OpenSSL set-up) must be made once, before any handle, on one thread.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

HttpError make_error(HttpErrorKind kind, std::string detail) {
  return HttpError{.kind = kind, .during_connect = false, .detail = std::move(detail)};
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A header value may hold tab and bytes from 0x20 up, except DEL; CR and LF would split the request.
bool is_valid_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

HttpErrorKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Cancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
      return HttpErrorKind::InvalidRequest;
    // The URL's scheme is checked before sending, so at this point it means an HTTP/0.9 or other
    // non-HTTP answer.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HttpErrorKind::Protocol;
    default:
      return HttpErrorKind::Network;
  }
}

// One socket that libcurl opened, watched by the runtime's reactor through a duplicate descriptor of
// our own. curl closes some sockets without calling the close callback, and the number of a closed
// socket is soon reused; watching curl's own number would then cancel or close the registration of
// whatever socket holds that number next. The duplicate is ours alone: it is registered, watched and
// closed by us, and keeps a socket curl dropped silently open only until its number comes back from
// open_socket (or the client ends).
struct WatchedSocket {
  WatchedSocket(const asio::strand<asio::any_io_executor>& strand, curl_socket_t s, int own)
      : fd(s), own_fd(own), sd(strand, own) {
    struct stat st {};
    if (::fstat(own, &st) == 0) inode = st.st_ino;
  }
  // Whether curl's number still names this socket (and not a newer one, or nothing).
  bool still_curls() const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_ino == inode;
  }
  ~WatchedSocket() { detach(); }
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;

  curl_socket_t fd;  // curl's number, as curl names the socket
  int own_fd;        // the duplicate that the reactor watches
  ino_t inode = 0;
  asio::posix::stream_descriptor sd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;

  void detach() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    sd.cancel(ignored);
    sd.close(ignored);
  }
};

// The TLS sessions of one client, shared by all its transfers: a new connection to a server the client has
// met resumes the session of an earlier one instead of a full handshake. libcurl keys each session by host
// name, port, connect-to target and the transfer's TLS settings (trust file, verification switches), and the
// client's transfers all put in the same trust anchors, so a session is only ever resumed with a server that
// passed the same checks. Transfers are set up on the caller's thread and run on the client's strand, so the
// share's data is locked.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    const bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SessionShare::lock) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  ~SessionShare() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static std::mutex& mutex_of(void* self, curl_lock_data data) {
    auto& mutexes = static_cast<SessionShare*>(self)->mutexes_;
    const auto at = static_cast<std::size_t>(data);
    return mutexes[at < mutexes.size() ? at : 0];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { mutex_of(self, data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutex_of(self, data).unlock(); }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_{};
};

}  // namespace

// The state of one request while it runs. Owned by the client's table of running transfers; the
// curl callbacks reach it through raw pointers, only while it is in that table.
struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // Kept until the handle above is gone: a share is not freed while a handle uses it.
  std::shared_ptr<const SessionShare> sessions;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  // How much of the body a non-repeatable request has handed to curl (its body is read, never rewound).
  std::size_t body_sent = 0;
  // A 401 answered the body sent so far: libcurl may send it again with the server's authentication.
  bool refused_by_auth = false;
  std::uint64_t max_body = 0;
  std::optional<BodySink> sink;
  HttpResponse response;
  bool head_done = false;
  std::uint64_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  bool https = false;
  // Hands the result to the awaiting caller, on the caller's executor; set while the caller waits.
  std::move_only_function<void(Result)> resume;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::size_t on_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new status line: interim answers (100 Continue) start over.
      response.headers = HttpHeaders();
      response.content_length.reset();
      head_done = false;
      auto sp = line.find(' ');
      response.status = 0;
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        auto code = line.substr(sp + 1, 3);
        if (auto v = parse_length(code)) response.status = static_cast<int>(*v);
      }
      if (response.status == 401) refused_by_auth = true;
      return line.size();
    }
    auto body = trim_ows(line);
    if (body.empty()) {
      // The blank line after trailers of a chunked body ends nothing new.
      if (response.status >= 200 && !head_done) return end_of_head() ? line.size() : 0;
      return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
      // An obsolete folded continuation of the previous line.
      auto& last = response.headers.lines().back().value;
      last.push_back(' ');
      last.append(body);
      return line.size();
    }
    auto colon = body.find(':');
    if (colon == std::string_view::npos) return line.size();
    response.headers.add(std::string(trim_ows(body.substr(0, colon))),
                         std::string(trim_ows(body.substr(colon + 1))));
    return line.size();
  }

  bool end_of_head() {
    head_done = true;
    if (auto cl = response.headers.first("Content-Length")) response.content_length = parse_length(*cl);
    // Refuse an announced body above the cap before reading any of it.
    if (response.content_length && *response.content_length > max_body) {
      too_large = true;
      return false;
    }
    if (sink && sink->on_head && !sink->on_head(response)) {
      sink_stopped = true;
      return false;
    }
    return true;
  }

  std::size_t on_body(std::string_view data) {
    received += data.size();
    if (received > max_body) {
      too_large = true;
      return 0;
    }
    if (sink) {
      if (sink->on_data && !sink->on_data(data)) {
        sink_stopped = true;
        return 0;
      }
      if (sink->on_progress) sink->on_progress(received, response.content_length);
    } else {
      response.body.append(data);
    }
    return data.size();
  }
};

// The clients of one execution context. A request still waiting when the context goes is held by its
// client, and the caller's coroutine frame waiting on it holds the client in turn: nothing outside the
// two reaches either. The context's shutdown lets such requests go, as it does with its own pending work.
// The list lives apart from the service, so a client that outlives its context can still leave it.
struct ClientList {
  std::mutex mutex;
  std::vector<std::weak_ptr<HttpClient::Impl>> clients;
};

class ClientRegistry final : public asio::execution_context::service {
 public:
  using key_type = ClientRegistry;
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& context)
      : service(context), list_(std::make_shared<ClientList>()) {}

  std::shared_ptr<ClientList> list() const { return list_; }

 private:
  void shutdown() override;

  std::shared_ptr<ClientList> list_;
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor ex, HttpClientOptions opts)
      : strand(asio::make_strand(std::move(ex))), timer(strand), options(std::move(opts)) {}

  // Joins the list of the client's execution context; once only, after construction.
  void enlist() {
    list = asio::use_service<ClientRegistry>(asio::query(strand, asio::execution::context)).list();
    const std::scoped_lock lock(list->mutex);
    list->clients.push_back(weak_from_this());
  }

  // The context is shutting down and runs no handler any more: the requests still waiting are let go
  // without an answer, and their callers' frames with them.
  void abandon() {
    auto held = std::move(transfers);
    transfers.clear();
    for (auto& [easy, t] : held) {
      curl_multi_remove_handle(multi, easy);
      t->resume = nullptr;
    }
  }

  ~Impl() {
    if (list) {
      // This client's own entry has expired by now; it goes with any other expired one.
      const std::scoped_lock lock(list->mutex);
      std::erase_if(list->clients, [](const std::weak_ptr<Impl>& client) { return client.expired(); });
    }

    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi, easy);
      complete(*t, std::unexpected(make_error(HttpErrorKind::Cancelled, "client closed")));
    }
    transfers.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (auto& [fd, s] : sockets) s->detach();
    if (connect_to != nullptr) curl_slist_free_all(connect_to);
    if (resolve != nullptr) curl_slist_free_all(resolve);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  HttpClientOptions options;
  std::string ca_file;  // empty: the built-in root authorities
  CURLM* multi = nullptr;
  curl_slist* connect_to = nullptr;
  curl_slist* resolve = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> resumed{0};
  std::shared_ptr<ClientList> list;
  std::shared_ptr<const SessionShare> sessions = std::make_shared<const SessionShare>();

  // --- curl callbacks (all run inside a curl call, hence on the strand or in the destructor) ---

  static curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(clientp);
    if (self->options.allowed_peers && !peer_allowed(*self->options.allowed_peers, *address))
      return CURL_SOCKET_BAD;
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A socket curl closed without telling us had this number: let its duplicate go now.
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
      it->second->detach();
      self->sockets.erase(it);
    }
    if (!self->watch(fd)) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    self->connections.fetch_add(1, std::memory_order_relaxed);
    return fd;
  }

  static int close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
      it->second->detach();
      self->sockets.erase(it);
    }
    return ::close(fd);
  }

  // Starts watching curl's socket `fd`; false when the duplicate cannot be made.
  bool watch(curl_socket_t fd) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    try {
      sockets[fd] = std::make_shared<WatchedSocket>(strand, fd, own);
    } catch (const std::exception&) {
      ::close(own);
      return false;
    }
    return true;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) {
      // Not opened through open_socket; watch it all the same, or its transfer would stall.
      if (what == CURL_POLL_REMOVE || !self->watch(fd)) return 0;
      it = self->sockets.find(fd);
    }
    auto s = it->second;
    if (what == CURL_POLL_REMOVE) {
      s->want = 0;
      boost::system::error_code ignored;
      s->sd.cancel(ignored);
      return 0;
    }
    s->want = what;
    self->arm(s);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (timeout_ms < 0) return 0;
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait(
        asio::bind_executor(self->strand, [w = self->weak_from_this()](boost::system::error_code ec) {
          if (ec) return;
          if (auto me = w.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  // --- reactor ---

  void arm(const std::shared_ptr<WatchedSocket>& s) {
    if (s->closed) return;
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      wait(s, CURL_CSELECT_IN);
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      wait(s, CURL_CSELECT_OUT);
    }
  }

  void wait(const std::shared_ptr<WatchedSocket>& s, int flag) {
    const bool in = flag == CURL_CSELECT_IN;
    const int poll_bit = in ? CURL_POLL_IN : CURL_POLL_OUT;
    s->sd.async_wait(in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                     asio::bind_executor(
                         strand, [w = weak_from_this(), s, flag, in, poll_bit](boost::system::error_code ec) {
                           auto me = w.lock();
                           if (!me) return;
                           (in ? s->reading : s->writing) = false;
                           if (s->closed) return;
                           if (ec == asio::error::operation_aborted) {
                             me->arm(s);
                             return;
                           }
                           if (!(s->want & poll_bit)) return;
                           me->socket_ready(s, ec ? CURL_CSELECT_ERR : flag);
                           me->arm(s);
                         }));
    // The reactor is edge-triggered: readiness that arrived before this wait was queued raises no new
    // event. Look once now; a spurious extra call into curl is harmless.
    pollfd p{s->own_fd, static_cast<short>(in ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(strand, [w = weak_from_this(), s, flag, poll_bit] {
        auto me = w.lock();
        if (!me || s->closed || !(s->want & poll_bit)) return;
        me->socket_ready(s, flag);
        me->arm(s);
      });
    }
  }

  // A watched socket is ready. One that curl dropped without telling us is let go here, so that a
  // socket at end of file cannot keep waking us.
  void socket_ready(const std::shared_ptr<WatchedSocket>& s, int events) {
    if (!s->still_curls()) {
      s->detach();
      if (auto it = sockets.find(s->fd); it != sockets.end() && it->second == s) sockets.erase(it);
      return;
    }
    action(s->fd, events);
  }

  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    drain();
  }

  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  // --- transfers ---

  void start(std::shared_ptr<Transfer> t) {
    CURL* easy = t->easy;
    transfers.emplace(easy, t);
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      transfers.erase(easy);
      complete(*t, std::unexpected(make_error(HttpErrorKind::InvalidRequest, curl_multi_strerror(mc))));
    }
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    auto it = transfers.find(t->easy);
    if (it == transfers.end() || it->second != t) return;
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    complete(*t, std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled")));
  }

  void finish(CURL* easy, CURLcode rc) {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    auto t = it->second;
    transfers.erase(it);
    curl_multi_remove_handle(multi, easy);
    complete(*t, result_of(*t, rc));
  }

  Result result_of(Transfer& t, CURLcode rc) {
    if (t.too_large) {
      return std::unexpected(make_error(HttpErrorKind::TooLarge,
                                        "response body exceeds " + std::to_string(t.max_body) + " bytes"));
    }
    if (t.sink_stopped)
      return std::unexpected(make_error(HttpErrorKind::Cancelled, "stopped by the body sink"));
    if (rc != CURLE_OK) {
      HttpError e = make_error(
          classify(rc), t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : curl_easy_strerror(rc));
      e.transport_code = static_cast<int>(rc);
      if (e.kind == HttpErrorKind::Timeout) {
        curl_off_t connect = 0;
        curl_off_t app = 0;
        curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect);
        curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &app);
        e.during_connect = connect == 0 || (t.https && app == 0);
      }
      return std::unexpected(std::move(e));
    }
    if (!t.head_done) return std::unexpected(make_error(HttpErrorKind::Protocol, "no response head"));
    if (t.response.status >= 300 && t.response.status < 400) {
      char* target = nullptr;
      if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
        t.response.redirect_url = std::string(target);
      }
    }
    return std::move(t.response);
  }

  void complete(Transfer& t, Result r) {
    if (!t.resume) return;
    auto resume = std::move(t.resume);
    t.resume = nullptr;
    resume(std::move(r));
  }
};

void ClientRegistry::shutdown() {
  std::vector<std::shared_ptr<HttpClient::Impl>> live;
  {
    const std::scoped_lock lock(list_->mutex);
    for (const auto& client : list_->clients)
      if (auto held = client.lock()) live.push_back(std::move(held));
  }
  for (const auto& client : live) client->abandon();
}

namespace {

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// The index of the client an SSL context belongs to, among the context's extra data.
int client_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Counts the handshakes that resumed an earlier session.
void on_tls_state(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || SSL_session_reused(const_cast<SSL*>(ssl)) != 1) return;
  auto* impl = static_cast<HttpClient::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), client_index()));
  if (impl != nullptr) impl->resumed.fetch_add(1, std::memory_order_relaxed);
}

CURLcode set_up_tls(CURL* /*easy*/, void* ssl_ctx, void* userp) {
  auto* ctx = static_cast<ssl_ctx_st*>(ssl_ctx);
  if (client_index() >= 0 && SSL_CTX_set_ex_data(ctx, client_index(), userp) == 1)
    SSL_CTX_set_info_callback(ctx, &on_tls_state);
  if (static_cast<const HttpClient::Impl*>(userp)->ca_file.empty()) {
    x509_store_st* roots = quillpost_net::tls::default_root_store();
    if (roots == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(ctx, roots);
  }
  quillpost_net::tls::enforce_imposed_name_constraints(ctx);
  const std::string& named = static_cast<const HttpClient::Impl*>(userp)->options.tls_groups;
  const auto& standard = quillpost_net::tls::standard_key_exchange_groups();
  const char* groups = !named.empty() ? named.c_str() : standard ? standard->c_str() : nullptr;
  if (groups == nullptr || SSL_CTX_set1_groups_list(ctx, groups) != 1) return CURLE_SSL_CIPHER;
  return CURLE_OK;
}

size_t header_callback(char* data, size_t size, size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->on_header(std::string_view(data, size * n));
}

size_t write_callback(char* data, size_t size, size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->on_body(std::string_view(data, size * n));
}

// The body of a request that must not go out twice, read once.
size_t read_callback(char* buffer, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t count = std::min(size * n, t->request_body.size() - t->body_sent);
  std::copy_n(t->request_body.data() + t->body_sent, count, buffer);
  t->body_sent += count;
  // Sending again: what goes out from now on may be acted on.
  if (count > 0) t->refused_by_auth = false;
  return count;
}

// libcurl rewinds the body to send the request again, chiefly when a kept-alive connection died before any
// answer: refused once any of it went out, which ends the transfer with an error instead of a repeat,
// unless the server refused what went out with a 401 (its authentication exchange goes on with the body).
int seek_callback(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin != SEEK_SET || offset != 0 || (t->body_sent != 0 && !t->refused_by_auth))
    return CURL_SEEKFUNC_FAIL;
  t->body_sent = 0;
  t->refused_by_auth = false;
  return CURL_SEEKFUNC_OK;
}

std::expected<std::shared_ptr<Transfer>, HttpError> build_transfer(HttpClient::Impl& impl,
                                                                   HttpRequest&& req) {
  const auto& o = impl.options;
  auto invalid = [](std::string what) {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, std::move(what)));
  };

  // The scheme decides the trust rules, so check it here and let curl speak nothing else.
  CURLU* u = curl_url();
  if (u == nullptr) return invalid("out of memory");
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  std::string scheme_text = scheme != nullptr ? scheme : "";
  bool has_host = host != nullptr && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok || !has_host) return invalid("not an absolute URL with a host");
  if (scheme_text != "https" && !(scheme_text == "http" && o.allow_plain_http)) {
    return invalid("URL scheme not allowed: " + scheme_text);
  }
  if (!is_token(req.method)) return invalid("invalid method");

  auto t = std::make_shared<Transfer>();
  t->https = scheme_text == "https";
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return invalid("cannot create a transfer");
  t->max_body = req.max_body_bytes.value_or(o.max_body_bytes);
  t->sink = std::move(req.sink);
  t->response.url = req.url;
  t->request_body = std::move(req.body);

  for (const auto& h : req.headers.lines()) {
    if (!is_token(h.name) || !is_valid_header_value(h.value)) {
      // The value itself is never put into the error: it may be a credential.
      return invalid("header " + (is_token(h.name) ? h.name : std::string("name")) +
                     " holds a byte a header may not hold");
    }
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return invalid("out of memory");
    t->header_list = next;
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!req.headers.contains("Expect")) {
    curl_slist* next = curl_slist_append(t->header_list, "Expect:");
    if (next == nullptr) return invalid("out of memory");
    t->header_list = next;
  }

  CURL* e = t->easy;
  const long timeout = static_cast<long>(req.timeout.value_or(o.request_timeout).count());
  ok = set(e, CURLOPT_URL, req.url.c_str()) && set(e, CURLOPT_PRIVATE, t.get()) &&
       set(e, CURLOPT_PROTOCOLS_STR, o.allow_plain_http ? "http,https" : "https") &&
       set(e, CURLOPT_FOLLOWLOCATION, 0L) && set(e, CURLOPT_NOSIGNAL, 1L) &&
       set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
       set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
       set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
       set(e, CURLOPT_SSL_ENABLE_ALPN, 0L) &&
       set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())) &&
       set(e, CURLOPT_TIMEOUT_MS, timeout) &&
       (o.user_agent.empty() || set(e, CURLOPT_USERAGENT, o.user_agent.c_str())) &&
       set(e, CURLOPT_HTTPHEADER, t->header_list) && set(e, CURLOPT_HEADERFUNCTION, &header_callback) &&
       set(e, CURLOPT_HEADERDATA, t.get()) && set(e, CURLOPT_WRITEFUNCTION, &write_callback) &&
       set(e, CURLOPT_WRITEDATA, t.get()) && set(e, CURLOPT_ERRORBUFFER, t->error_buffer) &&
       set(e, CURLOPT_OPENSOCKETFUNCTION, &HttpClient::Impl::open_socket) &&
       set(e, CURLOPT_OPENSOCKETDATA, &impl) &&
       set(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::Impl::close_socket) &&
       set(e, CURLOPT_CLOSESOCKETDATA, &impl);
  // libcurl's own default (the system's bundle and directory) is never read: a named file, or the built-in
  // roots put in by the TLS context hook.
  if (ok)
    ok = set(e, CURLOPT_CAINFO, impl.ca_file.empty() ? nullptr : impl.ca_file.c_str()) &&
         set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
         set(e, CURLOPT_SSL_CTX_FUNCTION, &set_up_tls) && set(e, CURLOPT_SSL_CTX_DATA, &impl);
  if (ok && impl.sessions->get() != nullptr) {
    t->sessions = impl.sessions;
    ok = set(e, CURLOPT_SHARE, impl.sessions->get());
  }
  if (ok && impl.connect_to != nullptr) ok = set(e, CURLOPT_CONNECT_TO, impl.connect_to);
  if (ok && impl.resolve != nullptr) ok = set(e, CURLOPT_RESOLVE, impl.resolve);
  if (ok && o.no_proxy) ok = set(e, CURLOPT_PROXY, "") && set(e, CURLOPT_NOPROXY, "*");
  if (ok && o.forbid_reuse) ok = set(e, CURLOPT_FORBID_REUSE, 1L);
  if (ok && req.auth) {
    const long schemes = (req.auth->basic ? static_cast<long>(CURLAUTH_BASIC) : 0L) |
                         (req.auth->ntlm ? static_cast<long>(CURLAUTH_NTLM) : 0L);
    ok = set(e, CURLOPT_USERNAME, req.auth->username.c_str()) &&
         set(e, CURLOPT_PASSWORD, req.auth->password.c_str()) && set(e, CURLOPT_HTTPAUTH, schemes);
  }
  if (ok && o.read_timeout) {
    const long seconds = std::max<long>(1, static_cast<long>((o.read_timeout->count() + 999) / 1000));
    ok = set(e, CURLOPT_LOW_SPEED_LIMIT, 1L) && set(e, CURLOPT_LOW_SPEED_TIME, seconds);
  }

  const std::string& m = req.method;
  // A request that may not run twice hands its body to a read callback that cannot be rewound; without a
  // body there is nothing to refuse a rewind of, so it takes a connection of its own, on which libcurl never
  // sends it again.
  const bool once = !req.repeatable.value_or(repeatable_by_default(m));
  if (ok && once && t->request_body.empty()) ok = set(e, CURLOPT_FRESH_CONNECT, 1L);
  if (ok && m == "HEAD") {
    ok = set(e, CURLOPT_NOBODY, 1L);
  } else if (ok && m != "GET") {
    if (m != "POST") ok = set(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (ok && (!t->request_body.empty() || m == "POST" || m == "PUT" || m == "PATCH")) {
      ok = set(e, CURLOPT_POST, 1L) &&
           set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      if (ok && once && !t->request_body.empty()) {
        ok = set(e, CURLOPT_READFUNCTION, &read_callback) && set(e, CURLOPT_READDATA, t.get()) &&
             set(e, CURLOPT_SEEKFUNCTION, &seek_callback) && set(e, CURLOPT_SEEKDATA, t.get());
      } else if (ok) {
        ok = set(e, CURLOPT_POSTFIELDS, t->request_body.data());
      }
    }
  } else if (ok && !t->request_body.empty()) {
    return invalid("a GET request has no body");
  }
  if (!ok) return invalid("cannot set up the transfer");
  return t;
}

}  // namespace

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(asio::any_io_executor executor,
                                                                         HttpClientOptions options) {
  global_init_once();
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  impl->enlist();
  auto invalid = [](std::string what) {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, std::move(what)));
  };

  if (!impl->options.ca_file.empty()) {
    impl->ca_file = impl->options.ca_file;
  }
  for (const auto& c : impl->options.connect_overrides) {
    if (c.host.empty() || c.to_host.empty() || c.to_host.find(':') != std::string::npos ||
        c.host.find(':') != std::string::npos) {
      return invalid("invalid connect override");
    }
    std::string line =
        c.host + ":" + std::to_string(c.port) + ":" + c.to_host + ":" + std::to_string(c.to_port);
    curl_slist* next = curl_slist_append(impl->connect_to, line.c_str());
    if (next == nullptr) return invalid("out of memory");
    impl->connect_to = next;
  }

  for (const auto& pin : impl->options.pinned_hosts) {
    if (pin.host.empty() || pin.addresses.empty() || pin.host.find_first_of(":,") != std::string::npos)
      return invalid("invalid pinned host");
    std::string line = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      const std::string& a = pin.addresses[i];
      if (a.empty() || a.find_first_of(",[]") != std::string::npos) return invalid("invalid pinned host");
      if (i > 0) line += ",";
      line += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    curl_slist* next = curl_slist_append(impl->resolve, line.c_str());
    if (next == nullptr) return invalid("out of memory");
    impl->resolve = next;
  }

  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return invalid("cannot create the connection pool");
  bool ok =
      curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket) == CURLM_OK &&
      curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get()) == CURLM_OK &&
      curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer) == CURLM_OK &&
      curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get()) == CURLM_OK &&
      curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING)) == CURLM_OK;
  if (ok && impl->options.max_host_connections > 0) {
    ok = curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, impl->options.max_host_connections) ==
         CURLM_OK;
  }
  if (!ok) return invalid("cannot configure the connection pool");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  // Tear down on the strand so no reactor callback runs at the same time; the last reference may be
  // dropped there or here.
  auto strand = impl_->strand;
  asio::post(strand, [impl = std::move(impl_)]() mutable { impl.reset(); });
}

std::uint64_t HttpClient::connections_opened() const noexcept {
  return impl_->connections.load(std::memory_order_relaxed);
}

std::uint64_t HttpClient::sessions_resumed() const noexcept {
  return impl_->resumed.load(std::memory_order_relaxed);
}

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

namespace {

// Not a coroutine itself: g++ 12 destroys lambda captures twice when the lambda is built inside a
// co_await expression.
asio::awaitable<Result> run_transfer(std::shared_ptr<HttpClient::Impl> impl, std::shared_ptr<Transfer> t) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [impl = std::move(impl), t = std::move(t)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, impl->strand);
        // Resume the caller on its own executor, never inside the client's strand. The slot is left as it
        // is: clearing it here could race with the caller emitting a cancellation on another thread, and
        // the handler installed below only holds weak references, so a late emission does nothing.
        t->resume = [h = std::move(handler), ex](Result r) mutable {
          asio::post(ex, asio::append(std::move(h), std::move(r)));
        };
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<HttpClient::Impl>(impl), tw = std::weak_ptr<Transfer>(t),
                       strand = impl->strand](asio::cancellation_type) {
            asio::post(strand, [w, tw] {
              auto me = w.lock();
              auto tr = tw.lock();
              if (me && tr) me->cancel(tr);
            });
          });
        }
        auto strand = impl->strand;
        asio::post(strand,
                   [impl = std::move(impl), t = std::move(t)]() mutable { impl->start(std::move(t)); });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto built = QP_CO_TRY(build_transfer(*impl_, std::move(request)));
  auto op = run_transfer(impl_, std::move(built));
  co_return co_await std::move(op);
}

}  // namespace quillpost_net::http
