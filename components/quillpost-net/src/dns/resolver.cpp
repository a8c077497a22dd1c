#include "quillpost_net/dns/resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillpost_net::dns {

namespace asio = boost::asio;

namespace {

constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeMx = 15;
constexpr int kTypeAaaa = 28;
constexpr int kTypeSrv = 33;

void init_ares() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

DnsError error_of(int status) {
  DnsErrorKind kind = DnsErrorKind::Failed;
  switch (status) {
    case ARES_ENOTFOUND:
      kind = DnsErrorKind::NotFound;
      break;
    case ARES_ENODATA:
      kind = DnsErrorKind::NoData;
      break;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
    case ARES_ECONNREFUSED:  // c-ares's "could not contact DNS servers": every server failed or refused
      kind = DnsErrorKind::ServerFailure;
      break;
    case ARES_ETIMEOUT:
      kind = DnsErrorKind::TimedOut;
      break;
    case ARES_EBADRESP:
    case ARES_EFORMERR:
      kind = DnsErrorKind::BadResponse;
      break;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      kind = DnsErrorKind::Cancelled;
      break;
    default:
      break;
  }
  return DnsError{kind, ares_strerror(status)};
}

std::string strip_dots(const char* host) {
  std::string s = host != nullptr ? host : "";
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::expected<ResolverConfig, DnsError> parse_resolv_conf(std::string_view text) {
  ResolverConfig config;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find_first_of("#;"); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string keyword;
    std::string value;
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> value)) continue;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(value, ec);
    // A typo is skipped like the system resolver does; so is a scoped IPv6 address, which c-ares's server
    // list cannot carry. The scope is judged from the text: an interface this machine lacks reads as scope
    // 0, and a link-local address without its scope reaches no server either.
    if (ec || value.find('%') != std::string::npos) continue;
    if (address.is_v6() && (address.to_v6().scope_id() != 0 || address.to_v6().is_link_local())) continue;
    config.servers.push_back(NameServer{address, 53});
  }
  if (config.servers.empty())
    return std::unexpected(DnsError{DnsErrorKind::NoConfiguration, "no name server"});
  return config;
}

std::expected<ResolverConfig, DnsError> read_resolv_conf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(DnsError{DnsErrorKind::NoConfiguration, "cannot read " + path.string()});
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_resolv_conf(ss.str());
}

// All c-ares calls run on `strand`. Pending async waits hold only weak references, so the channel is
// closed as soon as the last Resolver copy and the last lookup (which holds a strong one) are gone.
struct Resolver::Impl : std::enable_shared_from_this<Resolver::Impl> {
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : desc(ex) {}
    asio::posix::stream_descriptor desc;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}

  ~Impl() {
    if (channel != nullptr) ares_destroy(channel);  // closes its sockets through on_socket_state
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ares_channel channel = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches;
  // Queries c-ares still runs, and how many of them nobody waits for any more (cancelled lookups).
  std::size_t outstanding = 0;
  std::size_t abandoned = 0;

  // After a cancellation: when no running query has a waiter left, end them all now rather than at their
  // time-outs, which frees the sockets and the references they hold.
  void drop_abandoned() {
    if (outstanding != 0 && abandoned == outstanding) ares_cancel(channel);
    reschedule();
  }

  static void socket_state_thunk(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Impl*>(data)->on_socket_state(fd, readable != 0, writable != 0);
  }

  void on_socket_state(ares_socket_t fd, bool readable, bool writable) {
    if (!readable && !writable) {
      // c-ares is about to close the socket: stop watching it without closing it ourselves.
      if (auto it = watches.find(fd); it != watches.end()) {
        it->second->closed = true;
        boost::system::error_code ec;
        it->second->desc.cancel(ec);
        (void)it->second->desc.release();
        watches.erase(it);
      }
      return;
    }
    auto& w = watches[fd];
    if (!w) {
      w = std::make_shared<Watch>(asio::any_io_executor(strand));
      boost::system::error_code ec;
      w->desc.assign(fd, ec);
      if (ec) {
        watches.erase(fd);  // the query on it ends by its time-out
        return;
      }
    }
    w->want_read = readable;
    w->want_write = writable;
    arm(w, fd);
  }

  void arm(const std::shared_ptr<Watch>& w, ares_socket_t fd) {
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                         [weak = weak_from_this(), w, fd](const boost::system::error_code& ec) {
                           auto self = weak.lock();
                           if (!self) return;
                           w->reading = false;
                           if (w->closed || ec == asio::error::operation_aborted) return;
                           ares_process_fd(self->channel, fd, ARES_SOCKET_BAD);
                           if (!w->closed) self->arm(w, fd);
                           self->reschedule();
                         });
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_write,
                         [weak = weak_from_this(), w, fd](const boost::system::error_code& ec) {
                           auto self = weak.lock();
                           if (!self) return;
                           w->writing = false;
                           if (w->closed || ec == asio::error::operation_aborted) return;
                           ares_process_fd(self->channel, ARES_SOCKET_BAD, fd);
                           if (!w->closed) self->arm(w, fd);
                           self->reschedule();
                         });
    }
  }

  // Sets the timer to c-ares's next time-out, or stops it when nothing is pending.
  void reschedule() {
    timeval tv{};
    timeval* next = ares_timeout(channel, nullptr, &tv);
    if (next == nullptr) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->reschedule();
    });
  }

  // One lookup waiting for its answer. `finish` runs at most once: with the answer, or earlier with
  // Cancelled when the caller cancels (the c-ares query then ends unobserved).
  template <typename R>
  struct Pending {
    std::move_only_function<void(std::expected<R, DnsError>)> complete;
    asio::cancellation_slot slot;
    bool done = false;
    bool sent = false;  // handed to c-ares

    void finish(std::expected<R, DnsError> result) {
      if (done) return;
      done = true;
      if (slot.is_connected()) slot.clear();
      auto c = std::move(complete);
      c(std::move(result));
    }
  };

  template <typename R>
  struct Query {
    std::shared_ptr<Impl> self;  // keeps the channel open until the answer arrives
    std::shared_ptr<Pending<R>> pending;
    std::expected<R, DnsError> (*parse)(const unsigned char*, int);
  };

  template <typename R>
  static void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    std::unique_ptr<Query<R>> q(static_cast<Query<R>*>(arg));
    Impl& impl = *q->self;
    --impl.outstanding;
    if (q->pending->done) {
      --impl.abandoned;
      return;
    }
    if (status != ARES_SUCCESS) {
      q->pending->finish(std::unexpected(error_of(status)));
      return;
    }
    q->pending->finish(q->parse(abuf, alen));
  }

  template <typename R>
  asio::awaitable<std::expected<R, DnsError>> query(std::string name, int type,
                                                    std::expected<R, DnsError> (*parse)(const unsigned char*,
                                                                                        int)) {
    // Not a coroutine itself: the awaitable that async_initiate returns runs the initiation when awaited.
    // (g++ 12 destroys lambda temporaries inside a co_await expression twice, so none is written there.)
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::expected<R, DnsError>)>(
        [self, name = std::move(name), type, parse](auto handler) mutable {
          auto pending = std::make_shared<Pending<R>>();
          auto ex = asio::get_associated_executor(handler, self->strand);
          auto work = asio::make_work_guard(ex);
          pending->slot = asio::get_associated_cancellation_slot(handler);
          pending->complete = [h = std::move(handler), ex,
                               work = std::move(work)](std::expected<R, DnsError> result) mutable {
            asio::post(ex,
                       [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
            work.reset();
          };
          if (pending->slot.is_connected()) {
            pending->slot.assign(
                [pending, weak = std::weak_ptr<Impl>(self), strand = self->strand](asio::cancellation_type) {
                  asio::post(strand, [pending, weak] {
                    if (pending->done) return;
                    const bool sent = pending->sent;
                    pending->finish(std::unexpected(DnsError{DnsErrorKind::Cancelled, "lookup cancelled"}));
                    auto impl = weak.lock();
                    if (!impl || !sent) return;
                    ++impl->abandoned;
                    impl->drop_abandoned();
                  });
                });
          }
          asio::post(self->strand, [self, pending, name = std::move(name), type, parse] {
            if (pending->done) return;
            auto* q = new Query<R>{self, pending, parse};
            pending->sent = true;
            ++self->outstanding;
            ares_query(self->channel, name.c_str(), kClassIn, type, &Impl::on_answer<R>, q);
            self->reschedule();
          });
        },
        asio::use_awaitable);
  }
};

namespace {

std::expected<std::vector<SrvRecord>, DnsError> parse_srv(const unsigned char* abuf, int alen) {
  ares_srv_reply* head = nullptr;
  if (int st = ares_parse_srv_reply(abuf, alen, &head); st != ARES_SUCCESS)
    return std::unexpected(error_of(st));
  std::vector<SrvRecord> out;
  for (auto* r = head; r != nullptr; r = r->next)
    out.push_back({r->priority, r->weight, r->port, strip_dots(r->host)});
  ares_free_data(head);
  return out;
}

std::expected<std::vector<MxRecord>, DnsError> parse_mx(const unsigned char* abuf, int alen) {
  ares_mx_reply* head = nullptr;
  if (int st = ares_parse_mx_reply(abuf, alen, &head); st != ARES_SUCCESS)
    return std::unexpected(error_of(st));
  std::vector<MxRecord> out;
  for (auto* r = head; r != nullptr; r = r->next) out.push_back({r->priority, strip_dots(r->host)});
  ares_free_data(head);
  return out;
}

std::expected<std::vector<asio::ip::address_v4>, DnsError> parse_a(const unsigned char* abuf, int alen) {
  hostent* host = nullptr;
  if (int st = ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr); st != ARES_SUCCESS) {
    return std::unexpected(error_of(st));
  }
  std::vector<asio::ip::address_v4> out;
  for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(reinterpret_cast<const unsigned char*>(*p), b.size(), b.begin());
    out.emplace_back(b);
  }
  ares_free_hostent(host);
  return out;
}

std::expected<std::vector<asio::ip::address_v6>, DnsError> parse_aaaa(const unsigned char* abuf, int alen) {
  hostent* host = nullptr;
  if (int st = ares_parse_aaaa_reply(abuf, alen, &host, nullptr, nullptr); st != ARES_SUCCESS) {
    return std::unexpected(error_of(st));
  }
  std::vector<asio::ip::address_v6> out;
  for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(reinterpret_cast<const unsigned char*>(*p), b.size(), b.begin());
    out.emplace_back(b);
  }
  ares_free_hostent(host);
  return out;
}

}  // namespace

std::expected<Resolver, DnsError> Resolver::create(asio::any_io_executor executor, ResolverConfig config) {
  if (config.servers.empty())
    return std::unexpected(DnsError{DnsErrorKind::NoConfiguration, "no name server"});
  init_ares();
  auto impl = std::make_shared<Impl>(std::move(executor));
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | (config.tcp_only ? ARES_FLAG_USEVC : 0);
  options.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, config.timeout.count()));
  options.tries = std::max(1, config.attempts);
  options.sock_state_cb = &Impl::socket_state_thunk;
  options.sock_state_cb_data = impl.get();
  options.domains = nullptr;
  options.ndomains = 0;
  const int mask =
      ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_DOMAINS;
  if (int st = ares_init_options(&impl->channel, &options, mask); st != ARES_SUCCESS) {
    impl->channel = nullptr;
    return std::unexpected(DnsError{DnsErrorKind::Failed, ares_strerror(st)});
  }
  std::vector<ares_addr_port_node> nodes(config.servers.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& s = config.servers[i];
    auto& n = nodes[i];
    n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    n.udp_port = s.port;
    n.tcp_port = s.port;
    if (s.address.is_v4()) {
      n.family = AF_INET;
      const auto b = s.address.to_v4().to_bytes();
      std::memcpy(&n.addr.addr4, b.data(), b.size());
    } else {
      n.family = AF_INET6;
      const auto b = s.address.to_v6().to_bytes();
      std::memcpy(&n.addr.addr6, b.data(), b.size());
    }
  }
  if (int st = ares_set_servers_ports(impl->channel, nodes.data()); st != ARES_SUCCESS) {
    return std::unexpected(DnsError{DnsErrorKind::Failed, ares_strerror(st)});
  }
  return Resolver(std::move(impl));
}

asio::awaitable<std::expected<std::vector<SrvRecord>, DnsError>> Resolver::lookup_srv(std::string name) {
  return impl_->query<std::vector<SrvRecord>>(std::move(name), kTypeSrv, &parse_srv);
}

asio::awaitable<std::expected<std::vector<MxRecord>, DnsError>> Resolver::lookup_mx(std::string name) {
  return impl_->query<std::vector<MxRecord>>(std::move(name), kTypeMx, &parse_mx);
}

asio::awaitable<std::expected<std::vector<asio::ip::address_v4>, DnsError>> Resolver::lookup_a(
    std::string name) {
  return impl_->query<std::vector<asio::ip::address_v4>>(std::move(name), kTypeA, &parse_a);
}

asio::awaitable<std::expected<std::vector<asio::ip::address_v6>, DnsError>> Resolver::lookup_aaaa(
    std::string name) {
  return impl_->query<std::vector<asio::ip::address_v6>>(std::move(name), kTypeAaaa, &parse_aaaa);
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> Resolver::lookup_host(
    std::string name) {
  auto v6 = co_await lookup_aaaa(name);
  if (!v6 && v6.error().kind == DnsErrorKind::Cancelled) co_return std::unexpected(std::move(v6.error()));
  auto v4 = co_await lookup_a(std::move(name));
  if (!v4 && (!v6 || v4.error().kind == DnsErrorKind::Cancelled))
    co_return std::unexpected(std::move(v4.error()));
  std::vector<asio::ip::address> out;
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  if (v4) out.insert(out.end(), v4->begin(), v4->end());
  co_return out;
}

std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records, const PickUniform& pick) {
  std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
  });
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  while (!records.empty()) {
    const auto group_end = std::find_if(records.begin(), records.end(), [&](const SrvRecord& r) {
      return r.priority != records.front().priority;
    });
    const auto group_size = static_cast<std::size_t>(group_end - records.begin());
    std::uint64_t sum = 0;
    for (auto it = records.begin(); it != group_end; ++it) sum += it->weight;
    std::size_t chosen = 0;
    if (sum == 0) {
      chosen = static_cast<std::size_t>(std::min<std::uint64_t>(pick(group_size - 1), group_size - 1));
    } else {
      const std::uint64_t r = pick(sum);
      std::uint64_t running = 0;
      for (chosen = 0; chosen < group_size; ++chosen) {
        running += records[chosen].weight;
        if (running >= r) break;
      }
      chosen = std::min(chosen, group_size - 1);
    }
    out.push_back(std::move(records[chosen]));
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  return out;
}

std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return order_srv(std::move(records), [](std::uint64_t upper) {
    return std::uniform_int_distribution<std::uint64_t>(0, upper)(rng);
  });
}

std::vector<MxRecord> sort_mx(std::vector<MxRecord> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
  return records;
}

}  // namespace quillpost_net::dns
