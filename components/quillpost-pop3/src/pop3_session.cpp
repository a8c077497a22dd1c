/*
 * Runs the client side of a POP3 conversation over a mail stream: connecting, signing in, sending
 * commands, reading single-line and multiline answers, and quitting. The public functions check
 * that a stream is present and then hop onto its strand, where the helpers work on a raw Impl
 * pointer. Incoming bytes pass through one shared buffer; the readers take what they need and
 * leave the rest for the next read. Time limits work by closing the connection, so a pending read
 * or write fails and the helper then swaps that error for a timeout text. Signing in goes
 * greeting, optional STLS upgrade, USER, PASS, in that order.
 */
#include "quillpost_pop3/pop3_session.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "pop3_lines.hpp"
#include "quillpost_connection/deadline.hpp"

namespace quillpost_pop3 {

namespace asio = boost::asio;
using quillpost_contracts::provider::AuthError;

// Lives on the heap behind the session's pointer, so its address stays the same when a session is
// moved. The deadline callbacks and the coroutines below rely on that, because they hold a plain
// Impl pointer.
struct Pop3Session::Impl {
  Impl(quillpost_connection::MailStream s, Pop3Limits l) : stream(std::move(s)), limits(l) {}

  // Empty only while the STLS handshake holds the plain connection.
  std::optional<quillpost_connection::MailStream> stream;
  Pop3Limits limits;
  // Received bytes not yet consumed are those from begin up to, but not including, end. Equal
  // offsets mean the buffer is empty, whatever their value.
  std::array<std::byte, kPop3BufferSize> buffer{};
  std::size_t begin = 0;
  std::size_t end = 0;

  // Acts on whichever stream is held at the time of the call, and does nothing while there is
  // none.
  void close() {
    if (stream) stream->close();
  }
  quillpost_platform::Clock& clock() const {
    return quillpost_connection::clock_or_system(limits.transport.clock);
  }
  // A deadline on the connection's strand that closes the connection when it passes.
  quillpost_connection::Deadline deadline(std::chrono::milliseconds limit) {
    // Reads the executor from the stream, so callers must have checked that one is present. The
    // callback looks the stream up again when it fires, so it also works on a stream that an STLS
    // upgrade put in place after the deadline was set.
    return quillpost_connection::Deadline(stream->executor(), clock(), limit, [this] { close(); });
  }
};

Pop3Session::Pop3Session(quillpost_connection::MailStream stream, Pop3Limits limits)
    : impl_(std::make_unique<Impl>(std::move(stream), limits)) {}
// A moved-from session has no Impl left. It may only be destroyed or assigned to, since the
// accessors dereference the pointer without a check.
Pop3Session::Pop3Session(Pop3Session&&) noexcept = default;
Pop3Session& Pop3Session::operator=(Pop3Session&&) noexcept = default;
// Defined here because destroying the Impl needs its complete type, which is declared in this
// source file.
Pop3Session::~Pop3Session() = default;

bool Pop3Session::is_tls() const { return impl_->stream && impl_->stream->is_tls(); }
std::size_t Pop3Session::buffered() const { return impl_->end - impl_->begin; }
const Pop3Limits& Pop3Session::limits() const { return impl_->limits; }

namespace {

using Impl = Pop3Session::Impl;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The transport keeps only the value of Asio's error codes: end of stream is the misc category's eof, or
// the TLS layer's truncated stream when the server closed without a TLS close_notify.
bool is_end_of_stream(const std::error_code& ec) {
  // Only the numbers are compared, not the category, because the category is not preserved.
  // Comparing whole error_code objects would miss these cases.
  return ec.value() == static_cast<int>(asio::error::eof) ||
         ec.value() == static_cast<int>(asio::ssl::error::stream_truncated);
}

// Reads more bytes into the session's buffer when it holds none.
asio::awaitable<Pop3Result<void>> fill(Impl* s) {
  // Bytes left over from an earlier read are used up first. Reading here would overwrite them, as
  // a read starts at the front of the buffer.
  if (s->begin != s->end) co_return Pop3Result<void>{};
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 connection interrupted"));
  auto n = co_await s->stream->read_some(s->buffer);
  if (!n) {
    if (is_end_of_stream(n.error()))
      co_return std::unexpected(ProviderError::network("POP3 server closed the connection"));
    co_return std::unexpected(ProviderError::network("POP3 connection interrupted"));
  }
  // A successful read of zero bytes counts as end of stream too; otherwise the reader loops would
  // spin without making progress.
  if (*n == 0) co_return std::unexpected(ProviderError::network("POP3 server closed the connection"));
  s->begin = 0;
  s->end = *n;
  co_return Pop3Result<void>{};
}

// The view points into the session's buffer, so it is valid only until the next fill that reads.
std::string_view buffered_bytes(const Impl* s) {
  return {reinterpret_cast<const char*>(s->buffer.data()) + s->begin, s->end - s->begin};
}

// Feeds the reader until a line is complete, however the line is split across reads. Sets no
// deadline of its own: callers that need one must arm it around the call.
asio::awaitable<Pop3Result<std::string>> read_line_on_strand(Impl* s, std::size_t limit) {
  lines::LineReader reader(limit);
  while (!reader.complete()) {
    QP_CO_AWAIT_CHECK(fill(s));
    const auto used = QP_CO_TRY(reader.take(buffered_bytes(s)));
    // Moves past only what the reader used. If one read brings a status line and the first data
    // lines together, the data stays buffered for the next reader.
    s->begin += used;
  }
  co_return std::move(reader.line());
}

// Sends one command and reads its one status line. The command text goes out as given with CRLF
// added, so it must not contain a line break itself.
asio::awaitable<Pop3Result<std::string>> exchange(Impl* s, std::string command) {
  // The bytes are kept in a local of the coroutine, which stays alive while the write is
  // suspended.
  std::string out(command);
  out += "\r\n";
  auto written = co_await s->stream->write_all(std::as_bytes(std::span(out.data(), out.size())));
  if (!written) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  QP_CO_LET(auto line, read_line_on_strand(s, kPop3StatusLineLimit));
  QP_CO_CHECK(quillpost_connection::wire::pop3_status(command, line));
  co_return line;
}

// A single shared value, so that the multiline fetch can recognise this error by comparison and
// keep it.
const ProviderError& command_timeout() {
  static const ProviderError e = ProviderError::network("POP3 command timed out");
  return e;
}

// Arms a deadline around one exchange. When it passes, the connection is closed and the exchange
// fails with a general network error, which is replaced by the timeout error. After that the
// session can't be used for further commands.
asio::awaitable<Pop3Result<std::string>> send_command_on_strand(Impl* s, std::string command,
                                                                std::chrono::milliseconds limit) {
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  auto deadline = s->deadline(limit);
  auto r = co_await exchange(s, command);
  deadline.disarm();
  // An answer that was fully received is kept even if the deadline passed in the meantime; only a
  // failure is turned into a timeout.
  if (!r && deadline.expired()) co_return std::unexpected(command_timeout());
  co_return r;
}

// The status line falls under the command limit, while the data lines are bounded by the caller's
// deadline alone. The budget is handed to the reader that gathers the data.
asio::awaitable<Pop3Result<std::string>> collect_lines(Impl* s, std::string command, std::size_t budget) {
  QP_CO_AWAIT_CHECK(send_command_on_strand(s, command, s->limits.command));
  lines::MultilineReader reader(budget);
  while (!reader.done()) {
    QP_CO_AWAIT_CHECK(fill(s));
    const auto used = QP_CO_TRY(reader.take(buffered_bytes(s)));
    s->begin += used;
  }
  co_return std::move(reader.data());
}

// Two deadlines are nested here: the multiline limit covers the whole fetch, and the command limit
// covers the part up to the status line. Whichever passes first closes the connection.
asio::awaitable<Pop3Result<std::string>> fetch_multiline_on_strand(Impl* s, std::string command,
                                                                   std::size_t budget) {
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  auto deadline = s->deadline(s->limits.multiline);
  auto r = co_await collect_lines(s, command, budget);
  deadline.disarm();
  // The shorter command limit, when it was the one that passed, keeps its own text.
  if (!r && deadline.expired() && r.error() != command_timeout())
    co_return std::unexpected(ProviderError::network("POP3 response timed out"));
  co_return r;
}

// Answers nothing of interest: run_on needs a value to carry back.
asio::awaitable<bool> quit_on_strand(Impl* s) {
  if (!s->stream) co_return false;
  (void)co_await send_command_on_strand(s, "QUIT", s->limits.quit);
  s->close();
  co_return true;
}

// U+0000 to U+001F and U+007F to U+009F (the latter as their UTF-8 forms C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C2 alone is not enough to refuse: C2 85 (U+0085) is a control character, but C2 A0 (U+00A0,
    // no-break space) passes. In a character such as C3 A9 the first byte is not C2, so it passes
    // as well.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Replaces the plain stream by a TLS stream over the same connection. The checks that can fail
// without touching the connection come first, while the session still holds its stream. Once the
// handshake has begun, a failure leaves the session without one, and later commands return a
// network error.
asio::awaitable<Pop3Result<void>> upgrade(Impl* s, quillpost_connection::ServerAddress server,
                                          quillpost_connection::TrustAnchors anchors) {
  QP_CO_AWAIT_CHECK(send_command_on_strand(s, "STLS", s->limits.command));
  // Anything the server sent after its answer came in plaintext and must never reach the TLS layer.
  if (s->begin != s->end)
    co_return std::unexpected(ProviderError::protocol("Unexpected POP3 data before TLS upgrade"));
  QP_CO_CHECK(quillpost_connection::mail_tls_config(anchors));
  if (!quillpost_connection::is_ip_address(server.host) &&
      !quillpost_connection::is_valid_dns_name(server.host))
    co_return std::unexpected(ProviderError::protocol("Invalid POP3 TLS hostname"));
  quillpost_connection::MailStream plain = std::move(*s->stream);
  // Moving out of an optional leaves it engaged, so it must be emptied explicitly. Otherwise
  // close() and is_tls() would act on a moved-from stream during the handshake.
  s->stream.reset();
  auto tls = co_await quillpost_connection::handshake_tls(std::move(plain), server.host, anchors,
                                                          s->limits.transport);
  if (!tls) {
    switch (tls.error()) {
      case quillpost_connection::TlsFailure::InvalidName:
        co_return std::unexpected(ProviderError::protocol("Invalid POP3 TLS hostname"));
      case quillpost_connection::TlsFailure::Config:
        co_return std::unexpected(ProviderError::protocol("Mail TLS configuration is unavailable"));
      case quillpost_connection::TlsFailure::Certificate:
        co_return std::unexpected(
            ProviderError::tls("Check the POP3 hostname and certificate. Encryption was not disabled."));
      case quillpost_connection::TlsFailure::TimedOut:
      case quillpost_connection::TlsFailure::Other:
        break;
    }
    co_return std::unexpected(ProviderError::network("POP3 TLS negotiation failed"));
  }
  s->stream.emplace(std::move(*tls));
  s->begin = s->end = 0;
  co_return Pop3Result<void>{};
}

// Credentials are sent only after the greeting and, for StartTls, after the upgrade has succeeded.
// An upgrade error ends the sign-in; there is no fallback to the plain connection.
asio::awaitable<Pop3Result<void>> sign_in(Impl* s, Pop3ConnectionParams params,
                                          quillpost_connection::TrustAnchors anchors) {
  QP_CO_LET(auto greeting, read_line_on_strand(s, kPop3StatusLineLimit));
  if (!starts_with(greeting, "+OK"))
    co_return std::unexpected(ProviderError::protocol("Invalid POP3 greeting"));
  if (params.pop3_server.connection_type == quillpost_connection::ConnectionType::StartTls) {
    QP_CO_AWAIT_CHECK(upgrade(s, params.pop3_server, anchors));
  }
  const auto* password = params.credentials.if_password();
  // Credentials of another kind than a password can't be used with USER and PASS, so they are
  // reported as a missing sign-in.
  if (password == nullptr) co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  if (password->username.empty() || password->password.empty() || has_control_character(password->username) ||
      has_control_character(password->password))
    co_return std::unexpected(ProviderError::protocol("Enter a valid POP3 username and password"));
  QP_CO_AWAIT_CHECK(send_command_on_strand(s, "USER " + password->username, s->limits.command));
  QP_CO_AWAIT_CHECK(send_command_on_strand(s, "PASS " + password->password, s->limits.command));
  co_return Pop3Result<void>{};
}

asio::awaitable<Pop3Result<void>> sign_in_within(Impl* s, Pop3ConnectionParams params,
                                                 quillpost_connection::TrustAnchors anchors,
                                                 std::chrono::milliseconds limit) {
  // The deadline closes whichever connection the session holds when it passes.
  auto deadline = s->deadline(limit);
  auto r = co_await sign_in(s, params, anchors);
  deadline.disarm();
  if (!r && deadline.expired()) co_return std::unexpected(ProviderError::network("POP3 sign-in timed out"));
  co_return r;
}

// Wraps a caller's task in a deadline with the caller's own timeout text. An awaitable starts
// running only when awaited, so the deadline is armed before the task's first step.
asio::awaitable<Pop3Result<void>> limited_on_strand(Impl* s, std::chrono::milliseconds limit,
                                                    std::string timeout_text,
                                                    asio::awaitable<Pop3Result<void>> task) {
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  auto deadline = s->deadline(limit);
  auto r = co_await std::move(task);
  deadline.disarm();
  if (!r && deadline.expired()) co_return std::unexpected(ProviderError::network(std::move(timeout_text)));
  co_return r;
}

// Dereferences the stream, so callers check that it is present first.
asio::any_io_executor strand_of(const Impl* s) { return s->stream->executor(); }

}  // namespace

// Has no time limit of its own, unlike send_command and fetch_multiline; within_limit can supply
// one.
asio::awaitable<Pop3Result<std::string>> read_line(Pop3Session* session, std::size_t limit) {
  auto* s = &session->impl();
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 connection interrupted"));
  co_return co_await quillpost_connection::run_on(strand_of(s), read_line_on_strand(s, limit));
}

asio::awaitable<Pop3Result<std::string>> send_command(Pop3Session* session, std::string command) {
  auto* s = &session->impl();
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  co_return co_await quillpost_connection::run_on(strand_of(s),
                                                  send_command_on_strand(s, command, s->limits.command));
}

asio::awaitable<Pop3Result<std::string>> fetch_multiline(Pop3Session* session, std::string command,
                                                         std::size_t budget) {
  auto* s = &session->impl();
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  co_return co_await quillpost_connection::run_on(strand_of(s),
                                                  fetch_multiline_on_strand(s, command, budget));
}

asio::awaitable<Pop3Result<void>> upgrade_to_tls(Pop3Session* session,
                                                 quillpost_connection::ServerAddress server,
                                                 quillpost_connection::TrustAnchors anchors) {
  auto* s = &session->impl();
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  co_return co_await quillpost_connection::run_on(strand_of(s),
                                                  upgrade(s, std::move(server), std::move(anchors)));
}

asio::awaitable<void> quit(Pop3Session* session) {
  auto* s = &session->impl();
  if (!s->stream) co_return;
  (void)co_await quillpost_connection::run_on(strand_of(s), quit_on_strand(s));
}

// The task runs on the connection's strand together with its deadline.
asio::awaitable<Pop3Result<void>> within_limit(Pop3Session* session, std::chrono::milliseconds limit,
                                               std::string timeout_text,
                                               asio::awaitable<Pop3Result<void>> task) {
  auto* s = &session->impl();
  if (!s->stream) co_return std::unexpected(ProviderError::network("POP3 command failed"));
  co_return co_await quillpost_connection::run_on(
      strand_of(s), limited_on_strand(s, limit, std::move(timeout_text), std::move(task)));
}

asio::awaitable<Pop3Result<Pop3Session>> connect_pop3(Pop3ConnectionParams params,
                                                      quillpost_connection::TrustAnchors anchors,
                                                      Pop3Limits limits) {
  // One deadline over the whole sign-in, fixed now: the connect and the TLS negotiation keep their own
  // limits, cut short to what is left of it.
  auto& clock = quillpost_connection::clock_or_system(limits.transport.clock);
  // Steady time is used, so a change of the wall clock neither lengthens nor shortens the sign-in.
  const auto deadline = clock.steady_now() + limits.sign_in;
  const auto timed_out = [] { return std::unexpected(ProviderError::network("POP3 sign-in timed out")); };
  const auto left = [&] {
    const auto now = clock.steady_now();
    // Rounds up, so 0.4 ms left counts as 1 ms. A result of zero therefore means that the deadline
    // has really been reached.
    return now >= deadline ? std::chrono::milliseconds(0)
                           : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  };
  // The step's own limit, or what is left of the sign-in when that is shorter (then its expiry is the
  // sign-in's).
  const auto step_limits = [&](std::chrono::milliseconds own, bool* cut) {
    // With a step limit of 10 s and 4 s left, the step gets 4 s and cut is true; with 30 s left it
    // keeps its 10 s and cut is false.
    const auto remaining = left();
    *cut = remaining < own;
    return std::min(own, remaining);
  };
  bool cut = false;
  quillpost_connection::TransportLimits transport = limits.transport;
  transport.connect = step_limits(limits.transport.connect, &cut);
  auto connected = co_await quillpost_connection::connect_tcp(params.pop3_server, transport);
  if (!connected) {
    // Both conditions are needed. A refused connection under a shortened limit keeps its own error
    // as long as time is left.
    if (cut && left().count() == 0) co_return timed_out();
    co_return std::unexpected(std::move(connected.error()));
  }
  auto stream = std::move(*connected);
  if (params.pop3_server.connection_type == quillpost_connection::ConnectionType::ImplicitTls) {
    // Starts again from the caller's limits, so the shortened connect limit does not carry over
    // into the TLS step.
    transport = limits.transport;
    transport.tls_handshake = step_limits(limits.transport.tls_handshake, &cut);
    auto tls = co_await quillpost_connection::negotiate_tls(std::move(stream), params.pop3_server, anchors,
                                                            transport);
    if (!tls) {
      if (cut && left().count() == 0) co_return timed_out();
      co_return std::unexpected(std::move(tls.error()));
    }
    stream = std::move(*tls);
  }
  const auto remaining = left();
  if (remaining.count() == 0) co_return timed_out();
  // The session receives the original limits, not the shortened ones, since it goes on using them
  // after the sign-in.
  Pop3Session session(std::move(stream), limits);
  auto* s = &session.impl();
  QP_CO_AWAIT_CHECK(
      quillpost_connection::run_on(strand_of(s), sign_in_within(s, params, anchors, remaining)));
  // Only the pointer to the Impl moves, so the caller gets the same stream and any bytes still
  // buffered. On an earlier error return the local session is destroyed instead.
  co_return std::move(session);
}

}  // namespace quillpost_pop3
