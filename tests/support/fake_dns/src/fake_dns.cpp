/*
 * Answers DNS queries on loopback over UDP and TCP from a table in memory, on one background
 * thread that runs an io_context. A datagram or a length-prefixed TCP message goes through
 * parse_query and then answer, which counts it and builds the reply bytes; a configured delay
 * comes before the send. The public methods fill the table and read the counters while the server
 * runs, so one mutex guards them. The constructor returns only once both sockets listen on the
 * same port number.
 */
#include "quillpost_test_support/fake_dns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace quillpost_test_support {

namespace asio = boost::asio;

namespace {

// Makes the key that the table and the counters share, so "Mail.Example.TEST." and
// "mail.example.test" meet in one entry. Inserts and lookups must both go through it.
std::string key_name(std::string_view name) {
  std::string k(name);
  while (!k.empty() && k.back() == '.') k.pop_back();
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

// Writes the high byte first, as DNS wants on the wire: 0x1234 becomes 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Writes each label behind its length, then a zero byte, without compression: "mx.test" becomes 2
// m x 4 t e s t 0. An empty name or "." leaves just the zero byte, the root.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  std::string k(name);
  while (!k.empty() && k.back() == '.') k.pop_back();
  std::size_t start = 0;
  while (start < k.size()) {
    std::size_t dot = k.find('.', start);
    // The last label has no dot behind it, so the end of the string serves; start then passes the
    // size and ends the loop.
    if (dot == std::string::npos) dot = k.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), k.begin() + static_cast<std::ptrdiff_t>(start),
               k.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

// The name keeps the case the client sent, and raw is echoed into the reply unchanged; folding
// happens only when a key is made.
struct Question {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;
  std::uint16_t type = 0;
  std::vector<std::uint8_t> raw;  // the question section as received
};

// Takes exactly one question and ignores whatever follows it. Input shorter than the 12-byte
// header, or cut off inside the question, gives nullopt.
std::optional<Question> parse_query(const std::uint8_t* p, std::size_t n) {
  if (n < 12) return std::nullopt;
  Question q;
  q.id = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  q.flags = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  if ((p[4] << 8 | p[5]) != 1) return std::nullopt;
  std::size_t i = 12;
  while (i < n && p[i] != 0) {
    const std::size_t len = p[i];
    // The limit of 63 also turns away compression pointers, whose first byte is at least 0xC0; the
    // second test keeps the label inside the buffer.
    if (len > 63 || i + 1 + len > n) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
  }
  // Five bytes must remain: the zero that ends the name, two of type and two of class. This also
  // catches a name that ran to the end without its zero.
  if (i + 5 > n) return std::nullopt;
  q.type = static_cast<std::uint16_t>(p[i + 1] << 8 | p[i + 2]);
  q.raw.assign(p + 12, p + i + 5);
  return q;
}

}  // namespace

struct FakeDnsServer::Impl {
  // An entry's mere presence makes the name exist: a type without records then gets a successful
  // empty answer, not rcode 3.
  struct Entry {
    std::vector<Srv> srv;
    std::vector<Mx> mx;
    std::vector<std::array<std::uint8_t, 4>> a;
    std::vector<std::array<std::uint8_t, 16>> aaaa;
    std::map<std::uint16_t, Failure> failures;
    std::chrono::milliseconds delay{0};
  };

  // Guards table, udp_count and tcp_count. It is not recursive and is never held across a
  // co_await.
  mutable std::mutex mu;
  std::map<std::string, Entry> table;
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> udp_count, tcp_count;

  // Declared before the sockets because they are built on it and must be destroyed before it.
  asio::io_context io;
  asio::ip::udp::socket udp{io};
  asio::ip::tcp::acceptor tcp{io};
  std::thread thread;

  // Takes the lock itself, so it is called after answer has released it.
  std::chrono::milliseconds delay_of(const Question& q) const {
    std::lock_guard lock(mu);
    auto it = table.find(key_name(q.name));
    return it == table.end() ? std::chrono::milliseconds(0) : it->second.delay;
  }

  asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    if (delay.count() == 0) co_return;
    asio::steady_timer timer(io, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // A slow name's answer, sent on its own so that the answers of other names do not wait for it.
  asio::awaitable<void> send_late(std::vector<std::uint8_t> reply, asio::ip::udp::endpoint to,
                                  std::chrono::milliseconds delay) {
    // The reply and the endpoint are held by value in this coroutine's frame, so they outlive the
    // loop turn in serve_udp that spawned it.
    co_await wait(delay);
    boost::system::error_code ec;
    co_await udp.async_send_to(asio::buffer(reply), to, asio::redirect_error(asio::use_awaitable, ec));
  }

  // The answer to `q`, or nothing when the server keeps silent.
  std::optional<std::vector<std::uint8_t>> answer(const Question& q, bool over_tcp) {
    std::lock_guard lock(mu);
    // The query is counted before the lookup, so unknown names and silenced ones show up in the
    // counters too.
    const std::string name = key_name(q.name);
    (over_tcp ? tcp_count : udp_count)[{name, q.type}]++;
    std::uint16_t rcode = 0;
    std::vector<std::vector<std::uint8_t>> records;
    auto it = table.find(name);
    // An unknown name gives rcode 3. A failure is set per type and wins over records of that type,
    // while other types of the same name still answer normally.
    if (it == table.end()) {
      rcode = 3;
    } else if (auto f = it->second.failures.find(q.type); f != it->second.failures.end()) {
      switch (f->second) {
        case Failure::NxDomain:
          rcode = 3;
          break;
        case Failure::ServFail:
          rcode = 2;
          break;
        case Failure::Refused:
          rcode = 5;
          break;
        case Failure::Silence:
          return std::nullopt;
      }
    } else {
      const Entry& e = it->second;
      // Appends one answer record. 0xC00C points back to offset 12, where the question's name
      // starts right after the header; class 1 follows the type, and the two halves 0 and 60 form
      // a 32-bit TTL of 60 seconds.
      auto record = [&](std::uint16_t type, const std::vector<std::uint8_t>& rdata) {
        std::vector<std::uint8_t> r = {0xC0, 0x0C};  // the name of the question
        put16(r, type);
        put16(r, 1);
        put16(r, 0);
        put16(r, 60);
        put16(r, static_cast<std::uint16_t>(rdata.size()));
        r.insert(r.end(), rdata.begin(), rdata.end());
        records.push_back(std::move(r));
      };
      // A type other than these four adds no records and leaves rcode 0, which is an empty
      // success.
      if (q.type == static_cast<std::uint16_t>(QueryType::SRV)) {
        for (const auto& s : e.srv) {
          std::vector<std::uint8_t> d;
          put16(d, s.priority);
          put16(d, s.weight);
          put16(d, s.port);
          put_name(d, s.target);
          record(q.type, d);
        }
      } else if (q.type == static_cast<std::uint16_t>(QueryType::MX)) {
        for (const auto& m : e.mx) {
          std::vector<std::uint8_t> d;
          put16(d, m.preference);
          put_name(d, m.exchange);
          record(q.type, d);
        }
      } else if (q.type == static_cast<std::uint16_t>(QueryType::A)) {
        for (const auto& a : e.a) record(q.type, std::vector<std::uint8_t>(a.begin(), a.end()));
      } else if (q.type == static_cast<std::uint16_t>(QueryType::AAAA)) {
        for (const auto& a : e.aaaa) record(q.type, std::vector<std::uint8_t>(a.begin(), a.end()));
      }
    }
    // Builds the whole message from header, echoed question and the first count records. The flags
    // mark an authoritative response with recursion available and copy the client's
    // recursion-desired bit: a query with 0x0100 gets 0x8580 on success and 0x8583 for an unknown
    // name.
    auto build = [&](bool truncated, std::size_t count) {
      std::vector<std::uint8_t> out;
      put16(out, q.id);
      const std::uint16_t rd = q.flags & 0x0100;
      put16(out,
            static_cast<std::uint16_t>(0x8000 | 0x0400 | (truncated ? 0x0200 : 0) | rd | 0x0080 | rcode));
      put16(out, 1);
      put16(out, static_cast<std::uint16_t>(count));
      put16(out, 0);
      put16(out, 0);
      out.insert(out.end(), q.raw.begin(), q.raw.end());
      for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), records[i].begin(), records[i].end());
      return out;
    };
    auto full = build(false, records.size());
    // A UDP reply over 512 bytes is replaced by one with the truncation bit and no records, which
    // tells the client to ask again over TCP. Exactly 512 bytes still goes out whole.
    if (!over_tcp && full.size() > 512) return build(true, 0);
    return full;
  }

  asio::awaitable<void> serve_udp() {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await udp.async_receive_from(asio::buffer(buf), from,
                                                            asio::redirect_error(asio::use_awaitable, ec));
      // Only a cancelled receive ends the loop; after any other error it goes on to the next
      // datagram.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto q = parse_query(buf.data(), n);
      if (!q) continue;
      auto reply = answer(*q, false);
      if (!reply) continue;
      if (const auto delay = delay_of(*q); delay.count() > 0) {
        asio::co_spawn(io, send_late(std::move(*reply), from, delay), asio::detached);
        continue;
      }
      co_await udp.async_send_to(asio::buffer(*reply), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Answers the queries of one connection in order, so a delayed answer holds up the later ones
  // here, unlike on UDP. The coroutine owns the socket, which closes when it returns.
  asio::awaitable<void> serve_tcp_connection(asio::ip::tcp::socket s) {
    for (;;) {
      boost::system::error_code ec;
      std::array<std::uint8_t, 2> len{};
      co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The two length bytes come high byte first: 0x01, 0x02 means 258. A length of zero gives an
      // empty buffer, which parse_query rejects, and the connection ends.
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(len[0] << 8 | len[1]));
      co_await asio::async_read(s, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto q = parse_query(buf.data(), buf.size());
      if (!q) co_return;
      auto reply = answer(*q, true);
      if (!reply) continue;  // silence: keep the connection open and say nothing
      co_await wait(delay_of(*q));
      std::vector<std::uint8_t> framed;
      put16(framed, static_cast<std::uint16_t>(reply->size()));
      framed.insert(framed.end(), reply->begin(), reply->end());
      co_await asio::async_write(s, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> serve_tcp() {
    for (;;) {
      boost::system::error_code ec;
      // Accept into a socket made here rather than one the accept operation makes for us.
      asio::ip::tcp::socket s(io);
      co_await tcp.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Each connection gets its own coroutine, so a slow or silent one does not stop new ones
      // from being accepted.
      asio::co_spawn(io, serve_tcp_connection(std::move(s)), asio::detached);
    }
  }
};

FakeDnsServer::FakeDnsServer() : FakeDnsServer(0) {}

// port_ stays 0 until both sockets are ready, which makes it both the loop's stop sign and the
// test for failure. A named port gets one attempt, port 0 up to 50.
FakeDnsServer::FakeDnsServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // UDP takes any free port (unless one is named); TCP must get the same number, so retry when it is taken.
  for (int attempt = 0; attempt < (port == 0 ? 50 : 1) && port_ == 0; ++attempt) {
    boost::system::error_code ec, ignored;
    auto& udp = impl_->udp;
    auto& tcp = impl_->tcp;
    // A failed attempt can leave either socket open, and opening an open socket is an error, so
    // both are closed first.
    udp.close(ignored);
    tcp.close(ignored);
    udp.open(asio::ip::udp::v4(), ec);
    if (!ec) udp.bind({loopback, port}, ec);
    if (ec) continue;
    // With port 0 the system has picked the number by now; it is read back so that TCP can ask for
    // the same one.
    const std::uint16_t candidate = udp.local_endpoint().port();
    tcp.open(asio::ip::tcp::v4(), ec);
    if (!ec) tcp.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp.bind({loopback, candidate}, ec);
    if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    port_ = candidate;
  }
  if (port_ == 0) {
    std::fprintf(stderr, "FakeDnsServer: no loopback port for UDP and TCP\n");
    std::abort();
  }
  // Both loops are queued before the thread starts, because run() returns at once when it has no
  // work.
  asio::co_spawn(impl_->io, impl_->serve_udp(), asio::detached);
  asio::co_spawn(impl_->io, impl_->serve_tcp(), asio::detached);
  // The thread holds a plain pointer to Impl, which stays valid because the destructor joins
  // before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// stop() makes run() return without waiting for pending receives or timers, so late answers not
// yet sent are dropped.
FakeDnsServer::~FakeDnsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

// Creates the entry on first use and appends, so repeated calls give several records, answered in
// the order they were added.
void FakeDnsServer::add_srv(std::string_view name, Srv record) {
  std::lock_guard lock(impl_->mu);
  impl_->table[key_name(name)].srv.push_back(std::move(record));
}

void FakeDnsServer::add_mx(std::string_view name, Mx record) {
  std::lock_guard lock(impl_->mu);
  impl_->table[key_name(name)].mx.push_back(std::move(record));
}

void FakeDnsServer::add_a(std::string_view name, std::array<std::uint8_t, 4> address) {
  std::lock_guard lock(impl_->mu);
  impl_->table[key_name(name)].a.push_back(address);
}

void FakeDnsServer::add_aaaa(std::string_view name, std::array<std::uint8_t, 16> address) {
  std::lock_guard lock(impl_->mu);
  impl_->table[key_name(name)].aaaa.push_back(address);
}

// A second call for the same name and type replaces the first. The call also creates the name if
// it has no records yet.
void FakeDnsServer::fail(std::string_view name, QueryType type, Failure failure) {
  std::lock_guard lock(impl_->mu);
  impl_->table[key_name(name)].failures[static_cast<std::uint16_t>(type)] = failure;
}

// Holds for every query type of the name and for both transports; a later call replaces the value.
void FakeDnsServer::delay(std::string_view name, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->table[key_name(name)].delay = delay;
}

// Uses find, not operator[], so asking about a name never queried gives 0 and adds nothing. A
// truncated answer followed by a retry counts once here and once in tcp_queries.
std::size_t FakeDnsServer::udp_queries(std::string_view name, QueryType type) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->udp_count.find({key_name(name), static_cast<std::uint16_t>(type)});
  return it == impl_->udp_count.end() ? 0 : it->second;
}

std::size_t FakeDnsServer::tcp_queries(std::string_view name, QueryType type) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tcp_count.find({key_name(name), static_cast<std::uint16_t>(type)});
  return it == impl_->tcp_count.end() ? 0 : it->second;
}

}  // namespace quillpost_test_support
