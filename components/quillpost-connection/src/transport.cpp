/*
 * Opens the TCP connection to a mail server, optionally puts TLS on top of it, and moves bytes
 * through whichever layer is in place. A connection starts as a plain socket in a MailStream; the
 * handshake takes that socket out and returns a new MailStream around it. Reads, writes and close
 * look at which layer the Impl holds. Connect and handshake run on one strand per connection, each
 * under its own deadline that ends pending work by closing the socket. TLS settings come from one
 * cached configuration for the built-in roots, or from a fresh one for custom anchors.
 */
#include "quillpost_connection/transport.hpp"
#include "quillpost_platform/result.hpp"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "quillpost_connection/deadline.hpp"
#include "quillpost_net/tls/key_exchange.hpp"
#include "quillpost_net/tls/root_authorities.hpp"
#include "transport_internal.hpp"

namespace quillpost_connection {

namespace asio = boost::asio;
using asio::ip::tcp;
using quillpost_contracts::provider::ProviderError;

struct MailTlsConfig::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

namespace {

// Makes co_await hand back the error code as the first tuple element instead of throwing, so each
// step below can turn it into its own result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::error_code to_std(const boost::system::error_code& ec) {
  return ec ? std::error_code(ec.value(), std::system_category()) : std::error_code{};
}

}  // namespace

MailStream::MailStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;
// A moved-from stream has no Impl left, so only the current owner closes the connection.
MailStream::~MailStream() {
  if (impl_) impl_->close();
}

// Drops the connection without a TLS closing message. Errors are ignored, so it may run again on a
// closed socket. Operations still pending complete with an error, which is how the handshake
// deadline ends its wait. The layers stay in place, so is_tls() answers the same afterwards.
void MailStream::Impl::close() {
  boost::system::error_code ignored;
  if (tls) {
    tls->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    tls->lowest_layer().close(ignored);
  }
  if (plain) {
    plain->shutdown(tcp::socket::shutdown_both, ignored);
    plain->close(ignored);
  }
}

// May return fewer bytes than fit into `into`, whose memory must stay valid until the read
// completes. The peer's end of stream arrives as an error, not as a count of zero.
asio::awaitable<std::expected<std::size_t, std::error_code>> MailStream::read_some(
    std::span<std::byte> into) {
  auto buffer = asio::buffer(into.data(), into.size());
  if (impl_->tls) {
    auto [ec, n] = co_await impl_->tls->async_read_some(buffer, kAwait);
    if (ec) co_return std::unexpected(to_std(ec));
    co_return n;
  }
  if (!impl_->plain) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  auto [ec, n] = co_await impl_->plain->async_read_some(buffer, kAwait);
  if (ec) co_return std::unexpected(to_std(ec));
  // Only plaintext reads are counted by hand; the TLS layer's BIO keeps its own count, which
  // bytes_received() adds.
  impl_->plain_received += n;
  co_return n;
}

// Covers the whole life of the connection, since the handshake carries the plaintext count over.
// With 300 bytes read before STARTTLS and 4000 taken by the TLS layer since, the result is 4300.
std::uint64_t MailStream::bytes_received() const {
  std::uint64_t received = impl_->plain_received;
  // Everything the TLS layer has taken from the connection: handshake records, certificates and the
  // records' framing as well as the data.
  if (impl_->tls) received += BIO_number_read(SSL_get_rbio(impl_->tls->native_handle()));
  return received;
}

// async_write repeats until the whole buffer is written or an error occurs. The count is dropped,
// so after an error the caller cannot tell how much was sent.
asio::awaitable<std::expected<void, std::error_code>> MailStream::write_all(
    std::span<const std::byte> bytes) {
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  boost::system::error_code ec;
  if (impl_->tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*impl_->tls, buffer, kAwait);
  } else if (impl_->plain) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*impl_->plain, buffer, kAwait);
  } else {
    co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  }
  if (ec) co_return std::unexpected(to_std(ec));
  co_return std::expected<void, std::error_code>{};
}

void MailStream::close() { impl_->close(); }
bool MailStream::is_tls() const { return impl_->tls != nullptr; }
// The strand the connection was made on; handshake_tls() runs on it too, so both phases share one
// order of execution.
asio::any_io_executor MailStream::executor() const { return impl_->strand; }

bool is_ip_address(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes below
  // hold the longer of the two forms, an IPv6 address.
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Checks ASCII names only, so an international name must already be in its xn-- form. One trailing
// dot is dropped before the length check: "mail.example.org." passes. Underscores are accepted,
// while a label may not begin or end with a hyphen.
bool is_valid_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // `<=` lets the loop see an empty last label. "a.." loses one dot and becomes "a."; after the
  // label "a", start is 2, equal to the size, and the empty label is refused.
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.size() - start : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

namespace {

// Preferred key-exchange groups; the hybrid post-quantum group only where the TLS library knows it
// (OpenSSL 3.5 and later), the classic ones everywhere.
bool set_groups(SSL_CTX* ctx) {
  const auto& groups = quillpost_net::tls::standard_key_exchange_groups();
  // A missing list, or one the library does not accept, makes the whole configuration unavailable
  // instead of falling back to the library's defaults.
  return groups && SSL_CTX_set1_groups_list(ctx, groups->c_str()) == 1;
}

std::expected<MailTlsConfig, ProviderError> unavailable() {
  return std::unexpected(ProviderError::protocol("Mail TLS configuration is unavailable"));
}

// A configuration verifying against `roots`, a reference it takes over (null: unavailable).
std::expected<MailTlsConfig, ProviderError> build_mail_tls_config(X509_STORE* roots) {
  if (roots == nullptr) return unavailable();
  std::shared_ptr<MailTlsConfig::Impl> impl;
  try {
    impl = std::make_shared<MailTlsConfig::Impl>();
  } catch (const std::exception&) {
    // The context has not taken the store yet, so the reference must be released here.
    X509_STORE_free(roots);
    return unavailable();
  }
  SSL_CTX* ctx = impl->ctx.native_handle();
  // From here the context owns the reference; the failing returns below release it along with
  // `impl` and must not free it again.
  SSL_CTX_set_cert_store(ctx, roots);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return unavailable();
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return unavailable();
  // TLS 1.3 suites and the TLS 1.2 list further down are separate settings in OpenSSL; changing
  // one leaves the other as it was.
  if (SSL_CTX_set_ciphersuites(
          ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1)
    return unavailable();
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    return unavailable();
  if (!set_groups(ctx)) return unavailable();
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The context may be shared by many connections, so no session is stored in it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Makes the handshake itself fail on a certificate that does not verify. handshake_on_strand()
  // depends on this: it consults the verify result only after an error.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  quillpost_net::tls::enforce_imposed_name_constraints(ctx);
  return MailTlsConfig(std::move(impl));
}

// The configuration of the built-in roots, made once a process for the root store it was made from: a
// new context costs about half a millisecond of CPU, which each connection paid again. Never freed:
// connections may still hold it while the process ends.
struct BuiltInConfigCache {
  // Held during the build as well, so callers arriving together at an empty cache make one
  // configuration, not several.
  std::mutex mutex;
  X509_STORE* roots = nullptr;  // held by `config`'s context, so never reused for another store
  std::optional<MailTlsConfig> config;
};

}  // namespace

// Custom PEM anchors get a new configuration on each call; only the built-in roots go through the
// cache. A different root store pointer replaces the cached entry, while connections holding the
// old configuration keep it.
std::expected<MailTlsConfig, ProviderError> mail_tls_config(const TrustAnchors& anchors) {
  if (anchors.pem) return build_mail_tls_config(quillpost_net::tls::root_store_of(*anchors.pem));
  static auto* cache = new BuiltInConfigCache;
  X509_STORE* roots = quillpost_net::tls::default_root_store();
  std::lock_guard lock(cache->mutex);
  if (roots != nullptr && cache->config && cache->roots == roots) {
    // The cached context has its own reference, so the one obtained by this call is given back.
    X509_STORE_free(roots);
    return *cache->config;
  }
  // Consumes the reference in `roots`, also on failure. The cache is updated only after a
  // successful build, so a failure is tried again by the next call.
  auto made = QP_TRY(build_mail_tls_config(roots));
  cache->roots = roots;
  cache->config = made;
  return made;
}

namespace {

asio::awaitable<std::expected<MailStream, ProviderError>> connect_on_strand(ServerAddress address,
                                                                            TransportLimits limits,
                                                                            asio::any_io_executor strand) {
  auto unreachable = [] { return std::unexpected(ProviderError::network(std::string(kServerUnreachable))); };
  auto timed_out = [] {
    return std::unexpected(ProviderError::network(std::string(kServerConnectTimedOut)));
  };
  tcp::resolver resolver(strand);
  auto impl = std::make_unique<MailStream::Impl>();
  impl->strand = strand;
  impl->plain.emplace(strand);
  // Points into the heap-allocated Impl, so it stays valid when the unique_ptr moves.
  tcp::socket* socket = &*impl->plain;
  // One time limit spans both name lookup and connecting. Either one, when pending at expiry, ends
  // with an error.
  Deadline deadline(strand, clock_or_system(limits.clock), limits.connect, [&resolver, socket] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto [rec, results] = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                        tcp::resolver::numeric_service, kAwait);
  // Tested before the lookup's own error, so a lookup cancelled by the deadline is reported as a
  // timeout. It also stops async_connect from opening the closed socket again.
  if (deadline.expired()) co_return timed_out();
  if (rec || results.empty()) co_return unreachable();
  // Tries the resolved addresses in turn until one accepts.
  auto [cec, endpoint] = co_await asio::async_connect(*socket, results, kAwait);
  (void)endpoint;
  // Must come before the stream is handed out, or the timer could close a connection already in
  // use.
  deadline.disarm();
  if (!cec) co_return MailStream(std::move(impl));
  if (deadline.expired()) co_return timed_out();
  co_return unreachable();
}

// Refuses a read of the TLS layer that would take the connection past its budget. The TLS layer asks for
// exactly the bytes it still needs of a record (no read-ahead), so a record that does not fit in what is
// left fails where reading it up to the budget and then failing would, without ever holding more.
long refuse_past_budget(BIO* bio, int operation, const char* /*data*/, std::size_t length, int /*argi*/,
                        long /*argl*/, int result, std::size_t* /*processed*/) {
  // OpenSSL calls this before and after an operation. Only the call before a read matches, as the
  // later one carries an extra flag; returning -1 there prevents the read.
  if (operation != BIO_CB_READ || length == 0) return result;
  const auto* stream = reinterpret_cast<const MailStream::Impl*>(BIO_get_callback_arg(bio));
  const std::uint64_t received = stream->plain_received + BIO_number_read(bio);
  // The first test keeps the unsigned subtraction from wrapping. With a budget of 10000 and 9990
  // received, a read of 5 passes and one of 16 is refused.
  if (received < stream->receive_budget && length <= stream->receive_budget - received) return result;
  // Without this the failure could look like a wait for more data, and the stream would go on
  // reading from the socket.
  BIO_clear_retry_flags(bio);
  return -1;
}

asio::awaitable<std::expected<MailStream, TlsFailure>> handshake_on_strand(MailStream stream,
                                                                           std::string host, bool ip,
                                                                           MailTlsConfig config,
                                                                           TransportLimits limits,
                                                                           asio::any_io_executor strand) {
  auto& in = stream.impl();
  // No plain socket means the stream is already TLS or holds no connection, so there is nothing to
  // upgrade.
  if (!in.plain) co_return std::unexpected(TlsFailure::Other);
  auto impl = std::make_unique<MailStream::Impl>();
  impl->strand = strand;
  impl->tls_config = std::make_shared<MailTlsConfig>(config);
  impl->plain_received = in.plain_received;
  impl->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*in.plain), config.impl().ctx);
  // The optional still holds the moved-from socket; emptying it leaves the old stream with nothing
  // to close.
  in.plain.reset();
  SSL* ssl = impl->tls->native_handle();
  // Zero means no limit. The callback keeps a raw pointer to the Impl, which must therefore live
  // as long as the TLS stream it owns.
  if (limits.receive_budget > 0) {
    impl->receive_budget = limits.receive_budget;
    BIO_set_callback_arg(SSL_get_rbio(ssl), reinterpret_cast<char*>(impl.get()));
    BIO_set_callback_ex(SSL_get_rbio(ssl), refuse_past_budget);
  }
  // An address is matched against the certificate's IP entries and sends no server name; a DNS
  // name is both sent to the server and checked against the certificate.
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      co_return std::unexpected(TlsFailure::InvalidName);
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
      co_return std::unexpected(TlsFailure::InvalidName);
    // "*.example.org" still matches mail.example.org, but "m*.example.org" does not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  auto* raw = impl.get();
  Deadline deadline(strand, clock_or_system(limits.clock), limits.tls_handshake, [raw] { raw->close(); });
  auto [ec] = co_await impl->tls->async_handshake(asio::ssl::stream_base::client, kAwait);
  deadline.disarm();
  if (!ec) co_return MailStream(std::move(impl));
  const long verify = SSL_get_verify_result(ssl);
  impl->close();
  // The deadline comes first because closing the socket also produces a plain handshake error. A
  // verify result of X509_V_OK then means the failure had another cause, such as a server that
  // does not speak TLS on this port.
  if (deadline.expired()) co_return std::unexpected(TlsFailure::TimedOut);
  if (verify != X509_V_OK) co_return std::unexpected(TlsFailure::Certificate);
  co_return std::unexpected(TlsFailure::Other);
}

}  // namespace

asio::awaitable<std::expected<MailStream, ProviderError>> connect_tcp(ServerAddress address,
                                                                      TransportLimits limits) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, connect_on_strand(std::move(address), limits, strand));
}

// Takes over the stream: on any failure the connection is closed and not returned, so a caller
// cannot carry on in plaintext over it.
asio::awaitable<std::expected<MailStream, TlsFailure>> handshake_tls(MailStream tcp_stream, std::string host,
                                                                     TrustAnchors anchors,
                                                                     TransportLimits limits) {
  auto config = mail_tls_config(anchors);
  if (!config) co_return std::unexpected(TlsFailure::Config);
  const bool ip = is_ip_address(host);
  if (!ip && !is_valid_dns_name(host)) co_return std::unexpected(TlsFailure::InvalidName);
  // Fetched before the stream is moved, since the order in which call arguments are evaluated is
  // not fixed.
  auto strand = tcp_stream.executor();
  co_return co_await run_on(strand, handshake_on_strand(std::move(tcp_stream), std::move(host), ip,
                                                        std::move(*config), limits, strand));
}

asio::awaitable<std::expected<MailStream, ProviderError>> negotiate_tls(MailStream tcp_stream,
                                                                        ServerAddress address,
                                                                        TrustAnchors anchors,
                                                                        TransportLimits limits) {
  auto r = co_await handshake_tls(std::move(tcp_stream), address.host, anchors, limits);
  if (r) co_return std::move(*r);
  switch (r.error()) {
    case TlsFailure::InvalidName:
      co_return std::unexpected(ProviderError::protocol("Invalid mail TLS hostname"));
    case TlsFailure::Config:
      co_return std::unexpected(ProviderError::protocol("Mail TLS configuration is unavailable"));
    case TlsFailure::Certificate:
      co_return std::unexpected(
          ProviderError::tls("Check the server hostname and certificate. Encryption was not disabled."));
    case TlsFailure::TimedOut:
      co_return std::unexpected(ProviderError::network("Mail TLS negotiation timed out"));
    case TlsFailure::Other:
      break;
  }
  co_return std::unexpected(ProviderError::network("Mail TLS negotiation failed"));
}

std::expected<SmtpClientSettings, ProviderError> smtp_client_settings(const ServerAddress& address,
                                                                      const TrustAnchors& anchors) {
  // The result is discarded; building it here makes unusable anchors fail now and not at
  // connection time.
  QP_CHECK(mail_tls_config(anchors));
  SmtpClientSettings s;
  // Only an IPv6 host contains a colon, and it needs brackets to set the port apart: "2001:db8::1"
  // with port 465 gives "[2001:db8::1]:465". The TLS server name stays without brackets.
  s.connect_address =
      (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
      std::to_string(address.port);
  s.tls_server_name = address.host;
  // False for both STARTTLS and plain connections, so this field alone does not tell them apart.
  s.implicit_tls = address.connection_type == ConnectionType::ImplicitTls;
  s.client_name = "localhost";
  s.anchors = anchors;
  return s;
}

}  // namespace quillpost_connection
