/*
 * Opens a signed-in SMTP connection and carries commands, raw data and replies over it. Connecting
 * runs in a fixed order: TCP, TLS at once if the settings ask for it, greeting, EHLO, STARTTLS
 * with a second EHLO where required, then sign-in, all raced against one overall time limit. Each
 * command, write or read on the session also has its own limit, whose expiry closes the stream.
 * Replies are parsed out of a shared buffer that keeps surplus bytes for the next one, so calls on
 * a session must not overlap.
 */
#include "quillpost_connection/smtp_session.hpp"
#include "quillpost_platform/result.hpp"

#include <array>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_connection/deadline.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_connection {

namespace asio = boost::asio;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;

// Other gathers the causes without a kind of their own, from a failed connection to an unexpected
// reply, so callers see one network error for them.
ProviderError map_smtp_error(SmtpFailure failure) {
  switch (failure) {
    case SmtpFailure::AuthenticationFailed:
      return ProviderError::auth(AuthError::SignInRequired);
    case SmtpFailure::NoSupportedMechanism:
      return ProviderError::unsupported("SMTP server authentication method");
    case SmtpFailure::TlsCertificate:
      return ProviderError::tls("Check the SMTP hostname and certificate. Encryption was not disabled.");
    case SmtpFailure::Other:
      break;
  }
  return ProviderError::network(
      "SMTP connection failed. Check the hostname, encryption support and network connection.");
}

// Between replies `buffer` starts at the first byte of the next reply, and `reading` holds offsets
// into it. The two must change together: removing bytes while `reading` is partway through a reply
// would make it point at the wrong place.
struct SmtpSession::Impl {
  Impl(MailStream s, SmtpLimits l) : stream(std::move(s)), limits(l) {}
  MailStream stream;
  SmtpLimits limits;
  std::vector<std::byte> buffer;
  // How far the reply at the start of `buffer` has been read: each read goes on where the last one stopped.
  quillpost_connection::wire::SmtpReplyState reading;

  asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> read_reply_raw() {
    // Parses before reading, since the last read may already have brought this reply. Reading
    // first could wait for bytes the server has no reason to send.
    for (;;) {
      auto step = quillpost_connection::wire::parse_smtp_reply(buffer, reading);
      if (!step) {
        reading = {};
        co_return std::unexpected(SmtpFailure::Other);
      }
      if (auto* parsed = std::get_if<quillpost_connection::wire::ParsedReply>(&*step)) {
        // Only the used bytes go; the parser has already reset `reading`, so offset 0 is right for
        // what remains.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
        co_return std::move(parsed->reply);
      }
      std::array<std::byte, 8192> chunk;
      auto n = co_await stream.read_some(chunk);
      if (!n) {
        reading = {};
        co_return std::unexpected(SmtpFailure::Other);
      }
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  asio::awaitable<std::expected<void, SmtpFailure>> write_raw(std::string_view bytes) {
    auto r = co_await stream.write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!r) co_return std::unexpected(SmtpFailure::Other);
    co_return std::expected<void, SmtpFailure>{};
  }

  // One step under its own limit, on the stream's strand. `line` empty: only read a reply.
  asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> step(
      std::string line, std::chrono::milliseconds limit) {
    co_return co_await run_on(stream.executor(), step_on_strand(std::move(line), limit));
  }

  asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> step_on_strand(
      std::string line, std::chrono::milliseconds limit) {
    // A timeout gives up the connection rather than just this step: a late reply could otherwise
    // be taken for the answer to the next command.
    Deadline deadline(stream.executor(), clock_or_system(limits.transport.clock), limit,
                      [this] { stream.close(); });
    if (!line.empty()) {
      QP_CO_AWAIT_CHECK(write_raw(line));
    }
    co_return co_await read_reply_raw();
  }

  // Writes without reading a reply, so the caller has to fetch it separately when the server owes
  // one.
  asio::awaitable<std::expected<void, SmtpFailure>> send_on_strand(std::string bytes,
                                                                   std::chrono::milliseconds limit) {
    Deadline deadline(stream.executor(), clock_or_system(limits.transport.clock), limit,
                      [this] { stream.close(); });
    co_return co_await write_raw(bytes);
  }
};

SmtpSession::SmtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SmtpSession::SmtpSession(SmtpSession&&) noexcept = default;
SmtpSession& SmtpSession::operator=(SmtpSession&&) noexcept = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
SmtpSession::~SmtpSession() = default;

// The explicit length 3 puts the NUL into the searched set; without it the view would end before
// the NUL. The line end is added here, so callers pass the command without one.
asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> SmtpSession::command(
    std::string line) {
  // A line break inside an argument would start a command of the caller's data: never sent.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    co_return std::unexpected(SmtpFailure::Other);
  co_return co_await impl_->step(std::move(line) + "\r\n", impl_->limits.command);
}

asio::awaitable<std::expected<void, SmtpFailure>> SmtpSession::send_raw(std::string bytes) {
  co_return co_await send_raw(std::move(bytes), impl_->limits.command);
}

// Unlike command, this checks nothing and adds no line end: the bytes go out as given, so framing
// and escaping are the caller's task.
asio::awaitable<std::expected<void, SmtpFailure>> SmtpSession::send_raw(std::string bytes,
                                                                        std::chrono::milliseconds limit) {
  co_return co_await run_on(impl_->stream.executor(), impl_->send_on_strand(std::move(bytes), limit));
}

asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> SmtpSession::read_reply() {
  co_return co_await read_reply(impl_->limits.command);
}

asio::awaitable<std::expected<quillpost_connection::wire::SmtpReply, SmtpFailure>> SmtpSession::read_reply(
    std::chrono::milliseconds limit) {
  std::string nothing;  // read only (named: g++ 12 mishandles braced temporaries in co_await calls)
  co_return co_await impl_->step(std::move(nothing), limit);
}

// The reply is ignored and the stream is closed either way, so this has to be the last step on the
// session.
asio::awaitable<void> SmtpSession::quit(std::chrono::milliseconds limit) {
  (void)co_await impl_->step("QUIT\r\n", limit);
  impl_->stream.close();
}

bool SmtpSession::is_tls() const { return impl_->stream.is_tls(); }

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Expects `keyword` in upper case, the form ehlo_extensions stores.
bool has_extension(const std::vector<quillpost_connection::wire::SmtpExtension>& exts,
                   std::string_view keyword) {
  for (const auto& e : exts)
    if (e.keyword == keyword) return true;
  return false;
}

// Signs in with PLAIN, then LOGIN, as the last EHLO offered them.
asio::awaitable<std::expected<void, SmtpFailure>> sign_in(SmtpSession::Impl* s,
                                                          quillpost_connection::wire::SmtpReply ehlo,
                                                          std::string user, std::string password) {
  bool plain = false, login = false;
  // The flags add up over several AUTH lines, and names are upper-cased here because params keep
  // the server's spelling.
  for (const auto& e : quillpost_connection::wire::ehlo_extensions(ehlo)) {
    if (e.keyword != "AUTH") continue;
    for (std::string m : e.params) {
      for (char& c : m)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      plain = plain || m == "PLAIN";
      login = login || m == "LOGIN";
    }
  }
  // Set once a mechanism has been tried and refused; still empty at the end means none was
  // offered, which gives a different error.
  std::optional<quillpost_connection::wire::SmtpReply> remembered;
  // PLAIN's message is an empty authorization identity, the user and the password, split by NUL:
  // user "a" with password "b" becomes the bytes 00 61 00 62 before base64. The strings are built
  // with length 1 because "\0" alone would convert to an empty string.
  const std::string plain_response =
      quillpost_platform::base64_encode(std::string("\0", 1) + user + std::string("\0", 1) + password, true);
  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    const bool is_plain = std::string_view(mechanism) == "PLAIN";
    if ((is_plain && !plain) || (!is_plain && !login)) continue;
    std::string first = is_plain ? "AUTH PLAIN " + plain_response + "\r\n" : std::string("AUTH LOGIN\r\n");
    auto reply = co_await s->step(std::move(first), s->limits.command);
    if (!reply) co_return std::unexpected(reply.error());
    int answers = 0;
    // LOGIN usually takes two rounds: 334 asks for the user, 334 for the password, then 235 ends
    // it with `answers` at 2. A code other than 235 or 334 is a refusal.
    for (;;) {
      if (answers == 3) break;  // the reply to a third answer counts as a refusal, whatever its code
      if (reply->code == 235) co_return std::expected<void, SmtpFailure>{};
      if (reply->code != 334) break;
      std::string answer;
      if (is_plain) {
        // The response already went out with AUTH PLAIN; a server that still sends 334 gets it
        // again.
        answer = plain_response;
      } else {
        const std::string challenge = reply->lines.empty() ? std::string() : reply->lines.front();
        auto prompt = quillpost_platform::base64_decode(challenge, true);
        if (!prompt) prompt = quillpost_platform::base64_decode(challenge, false);
        // "Username:" and "Password:" have nine bytes each, the shortest length accepted. A prompt
        // that cannot be read ends the sign-in, as there is no telling which of the two values it
        // asks for.
        if (!prompt || prompt->size() < 9) co_return std::unexpected(SmtpFailure::Other);
        if (starts_with_ci(*prompt, "user name") || starts_with_ci(*prompt, "username")) {
          answer = quillpost_platform::base64_encode(user, true);
        } else if (starts_with_ci(*prompt, "password")) {
          answer = quillpost_platform::base64_encode(password, true);
        } else {
          co_return std::unexpected(SmtpFailure::Other);
        }
      }
      ++answers;
      reply = co_await s->step(answer + "\r\n", s->limits.command);
      if (!reply) co_return std::unexpected(reply.error());
    }
    remembered = *reply;
    // 535 rejects the credentials themselves, so LOGIN is not tried with the same ones; after
    // another refusal code it still is, if offered.
    if (reply->code == 535) break;
  }
  co_return std::unexpected(remembered ? SmtpFailure::AuthenticationFailed
                                       : SmtpFailure::NoSupportedMechanism);
}

asio::awaitable<std::expected<MailStream, SmtpFailure>> upgrade_tls(MailStream plain, std::string host,
                                                                    TrustAnchors anchors,
                                                                    TransportLimits limits) {
  auto tls = co_await handshake_tls(std::move(plain), std::move(host), anchors, limits);
  if (tls) co_return std::move(*tls);
  co_return std::unexpected(tls.error() == TlsFailure::Certificate ? SmtpFailure::TlsCertificate
                                                                   : SmtpFailure::Other);
}

// Connects, secures the connection as its type demands, greets and signs in: the whole conversation up to
// a signed-in session. Every failure, the connection's own included, is the SMTP connection failure.
asio::awaitable<std::expected<std::unique_ptr<SmtpSession::Impl>, ProviderError>> open_signed_in(
    ServerAddress address, SmtpClientSettings settings, std::string user, std::string password,
    TrustAnchors anchors, SmtpLimits limits) {
  const auto fail = [](SmtpFailure f) { return std::unexpected(map_smtp_error(f)); };

  auto tcp = co_await connect_tcp(address, limits.transport);
  if (!tcp) co_return fail(SmtpFailure::Other);
  MailStream stream = std::move(*tcp);

  // With implicit TLS the server sends its greeting inside the encrypted channel, so the handshake
  // has to come before the first read.
  if (settings.implicit_tls) {
    auto tls = co_await upgrade_tls(std::move(stream), settings.tls_server_name, anchors, limits.transport);
    if (!tls) co_return fail(tls.error());
    stream = std::move(*tls);
  }
  auto impl = std::make_unique<SmtpSession::Impl>(std::move(stream), limits);
  const std::string ehlo_line = "EHLO " + settings.client_name + "\r\n";

  std::string nothing;
  auto greeting = co_await impl->step(std::move(nothing), limits.greeting);
  if (!greeting || greeting->code / 100 != 2) co_return fail(SmtpFailure::Other);
  auto ehlo = co_await impl->step(ehlo_line, limits.command);
  if (!ehlo || !ehlo->positive()) co_return fail(SmtpFailure::Other);

  if (address.connection_type == ConnectionType::StartTls) {
    // A server that does not offer STARTTLS where it is required is refused, never used in plaintext.
    if (!has_extension(quillpost_connection::wire::ehlo_extensions(*ehlo), "STARTTLS"))
      co_return fail(SmtpFailure::Other);
    auto ready = co_await impl->step("STARTTLS\r\n", limits.command);
    if (!ready || ready->code / 100 != 2) co_return fail(SmtpFailure::Other);
    // Bytes that arrived after the 220 were sent in plaintext: they are dropped, not read as replies.
    impl->buffer.clear();
    auto tls =
        co_await upgrade_tls(std::move(impl->stream), settings.tls_server_name, anchors, limits.transport);
    if (!tls) co_return fail(tls.error());
    impl->stream = std::move(*tls);
    // Asks again because the first list came in plaintext and a server may offer AUTH only under
    // TLS; sign_in then gets this second reply.
    ehlo = co_await impl->step(ehlo_line, limits.command);
    if (!ehlo || !ehlo->positive()) co_return fail(SmtpFailure::Other);
  }

  auto signed_in = co_await sign_in(impl.get(), *ehlo, std::move(user), std::move(password));
  if (!signed_in) co_return fail(signed_in.error());
  co_return std::move(impl);
}

asio::awaitable<void> sleep_until(quillpost_platform::Clock* clock,
                                  quillpost_platform::Clock::SteadyTime until) {
  auto slept = co_await clock->sleep_until(until);
  (void)slept;
}

}  // namespace

asio::awaitable<std::expected<SmtpSession, ProviderError>> connect_smtp(
    ServerAddress address, quillpost_contracts::support::Credentials credentials, TrustAnchors anchors,
    SmtpLimits limits) {
  // Points into `credentials`, which lives in this coroutine's frame until it finishes.
  const auto* password = credentials.if_password();
  if (password == nullptr) co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  // Derived, like `plain` below, before `address` is moved into the conversation.
  auto settings = QP_CO_TRY(smtp_client_settings(address, anchors));
  const bool plain = address.connection_type == ConnectionType::Plain;
  // Both limits start with the call, so a server that answers each step just in time still cannot hold
  // the conversation open for longer. An unencrypted sign-in has a limit of its own with its own text;
  // starting together with the whole conversation's, it is the one seen first.
  quillpost_platform::Clock& clock = clock_or_system(limits.transport.clock);
  const auto until = clock.steady_now() + (plain ? limits.unencrypted_sign_in : limits.sign_in);
  auto conversation = open_signed_in(std::move(address), std::move(settings), password->username,
                                     password->password, std::move(anchors), limits);
  // An empty result means the time limit came first, while a filled one holds the conversation's
  // own success or error, which is passed on below.
  auto raced = co_await quillpost_platform::detail::run_against<
      std::expected<std::unique_ptr<SmtpSession::Impl>, ProviderError>, quillpost_platform::TimedOut>(
      std::move(conversation), sleep_until(&clock, until));
  if (!raced) {
    co_return std::unexpected(plain ? ProviderError::network("SMTP sign-in timed out")
                                    : map_smtp_error(SmtpFailure::Other));
  }
  auto impl = QP_CO_TRY(std::move(*raced));
  co_return SmtpSession(std::move(impl));
}

}  // namespace quillpost_connection
