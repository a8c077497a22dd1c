#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_connection/deadline.hpp"
#include "quillpost_imap/wire/response_parser.hpp"

namespace quillpost_imap {

namespace asio = boost::asio;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;

namespace {
std::atomic<std::uint64_t> g_sessions{0};
std::atomic<std::uint64_t> g_commands{0};
}  // namespace

ImapTraffic imap_traffic() { return {g_sessions.load(), g_commands.load()}; }

struct ImapSession::Impl {
  Impl(quillpost_connection::MailStream s, Quirks q, quillpost_platform::Clock* c)
      : stream(std::move(s)), quirks(q), clock(c) {}
  quillpost_connection::MailStream stream;
  Quirks quirks;
  quillpost_platform::Clock* clock;
  std::vector<std::byte> buffer;
  wire::ResponseParserState parser;
  unsigned counter = 0;
  std::size_t last_response_bytes = 0;  // wire size of the response next_response gave last
  SessionState state = SessionState::NotAuthenticated;
  // Set while a command runs: a session dropped with a command unfinished has unread answers in flight.
  bool in_command = false;
  std::weak_ptr<SessionHome> home;
  std::uint64_t generation = 0;

  // Reads the next complete response; the deadline (if any) closes the stream to end the wait.
  asio::awaitable<std::expected<wire::Response, ClientFailure>> next_response() {
    for (;;) {
      auto step = wire::parse_response(buffer, parser);
      if (!step) co_return std::unexpected(ClientFailure::Unreadable);
      if (auto* parsed = std::get_if<wire::Parsed>(&*step)) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
        last_response_bytes = parsed->consumed;
        co_return std::move(parsed->response);
      }
      std::array<std::byte, 16384> chunk;
      auto n = co_await stream.read_some(chunk);
      if (!n) co_return std::unexpected(ClientFailure::Io);
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  asio::awaitable<std::expected<void, ClientFailure>> send(std::string_view text) {
    auto r = co_await stream.write_all(std::as_bytes(std::span(text.data(), text.size())));
    if (!r) co_return std::unexpected(ClientFailure::Io);
    co_return std::expected<void, ClientFailure>{};
  }

  asio::awaitable<std::expected<CommandResult, ClientFailure>> run_on_strand(
      wire::Command command, std::chrono::milliseconds limit) {
    if (state == SessionState::Broken) co_return std::unexpected(ClientFailure::Io);
    in_command = true;
    quillpost_connection::Deadline deadline(stream.executor(), quillpost_connection::clock_or_system(clock),
                                            limit, [this] { stream.close(); });
    auto r = co_await exchange(std::move(command));
    deadline.disarm();
    in_command = false;
    if (r) co_return r;  // an answer that arrived together with the expiry still wins
    state = SessionState::Broken;
    stream.close();
    if (deadline.expired()) co_return std::unexpected(ClientFailure::TimedOut);
    co_return r;
  }

  // Reads until the continuation request (true) or the tagged answer of `tag` (false, stored in `result`).
  asio::awaitable<std::expected<bool, ClientFailure>> await_answer(const std::string& tag,
                                                                   CommandResult& result,
                                                                   bool want_continuation) {
    constexpr std::size_t kMaxUntagged = 1'000'000;
    std::size_t held_bytes = 0;
    for (;;) {
      QP_CO_LET(auto response, next_response());
      switch (response.kind) {
        case wire::Response::Kind::Continuation:
          if (want_continuation) co_return true;
          break;  // an unexpected continuation request is ignored
        case wire::Response::Kind::Tagged:
          if (response.tag == tag) {
            result.status = std::move(*response.status);
            co_return false;
          }
          break;  // another command's tag: not ours to answer
        case wire::Response::Kind::Untagged:
          held_bytes += last_response_bytes;
          if (result.untagged.size() >= kMaxUntagged || held_bytes > parser.limits.max_untagged_per_command)
            co_return std::unexpected(ClientFailure::Unreadable);
          result.untagged.push_back(std::move(response));
          break;
      }
    }
  }

  asio::awaitable<std::expected<CommandResult, ClientFailure>> exchange(wire::Command command) {
    if (!command.ok()) co_return std::unexpected(ClientFailure::NotSent);
    const std::string tag = wire::command_tag(++counter);
    g_commands.fetch_add(1, std::memory_order_relaxed);
    CommandResult result;
    const auto& parts = command.parts();
    std::string pending = tag + " ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].literal) {
        pending += parts[i].bytes;
        continue;
      }
      pending += "\r\n";
      if (auto w = co_await send(pending); !w) co_return std::unexpected(w.error());
      pending.clear();
      QP_CO_LET(auto answer, await_answer(tag, result, true));
      if (!answer) co_return result;  // the server refused the command before the literal
      pending = parts[i].bytes;
    }
    pending += "\r\n";
    if (auto w = co_await send(pending); !w) co_return std::unexpected(w.error());
    QP_CO_AWAIT_CHECK(await_answer(tag, result, false));
    co_return result;
  }
};

ImapSession::ImapSession(quillpost_connection::MailStream stream, Quirks quirks,
                         quillpost_platform::Clock* clock)
    : impl_(std::make_unique<Impl>(std::move(stream), quirks, clock)) {
  impl_->parser.limits = quirks.limits;
}
ImapSession::ImapSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&& other) noexcept {
  if (this != &other) {
    go_home();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ImapSession::~ImapSession() { go_home(); }

void ImapSession::go_home() {
  if (!impl_) return;
  auto home = impl_->home.lock();
  impl_->home.reset();
  if (!home || !reusable()) return;
  const auto generation = impl_->generation;
  home->take_back(ImapSession(std::move(impl_)), generation);
}

void ImapSession::lend_from(std::weak_ptr<SessionHome> home, std::uint64_t generation) {
  impl_->home = std::move(home);
  impl_->generation = generation;
}

bool ImapSession::reusable() const {
  return impl_ && !impl_->in_command &&
         (impl_->state == SessionState::Authenticated || impl_->state == SessionState::Selected);
}

SessionState ImapSession::state() const { return impl_->state; }
void ImapSession::set_state(SessionState state) { impl_->state = state; }
bool ImapSession::is_tls() const { return impl_->stream.is_tls(); }
asio::any_io_executor ImapSession::executor() const { return impl_->stream.executor(); }

quillpost_connection::MailStream ImapSession::release_stream() && {
  impl_->buffer.clear();  // nothing read ahead may reach the next layer
  return std::move(impl_->stream);
}

asio::awaitable<std::expected<CommandResult, ClientFailure>> ImapSession::run(
    wire::Command command, std::chrono::milliseconds limit) {
  Impl* impl = impl_.get();
  co_return co_await quillpost_connection::run_on(impl->stream.executor(),
                                                  impl->run_on_strand(std::move(command), limit));
}

ProviderError map_imap_error(const ImapFailure& failure) {
  if (failure.answer && failure.answer->status == wire::Status::No) {
    std::string all;
    if (const auto& code = failure.answer->code) {
      all = "[" + code->name + (code->arguments.empty() ? "" : " " + code->arguments) + "] ";
    }
    all += failure.answer->text;
    std::transform(all.begin(), all.end(), all.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    if (all.find("[NOPERM]") != std::string::npos) return ProviderError::auth(AuthError::PermissionDenied);
  }
  return ProviderError::network("IMAP operation failed; check the account connection and retry");
}

asio::awaitable<std::expected<std::vector<std::string>, ProviderError>> ImapSession::capability(
    std::chrono::milliseconds limit) {
  auto r = co_await run(wire::Command("CAPABILITY"), limit);
  if (!r) {
    if (r.error() == ClientFailure::TimedOut)
      co_return std::unexpected(ProviderError::network("IMAP capability check timed out"));
    co_return std::unexpected(map_imap_error({r.error(), std::nullopt}));
  }
  if (r->status.status != wire::Status::Ok)
    co_return std::unexpected(map_imap_error({std::nullopt, r->status}));
  std::vector<std::string> names;
  for (const auto& u : r->untagged) {
    for (auto& n : wire::capabilities_of(u)) names.push_back(std::move(n));
  }
  wire::Response tagged;
  tagged.kind = wire::Response::Kind::Tagged;
  tagged.status = r->status;
  for (auto& n : wire::capabilities_of(tagged)) names.push_back(std::move(n));
  co_return names;
}

asio::awaitable<void> ImapSession::logout(std::chrono::milliseconds limit) {
  if (impl_->state != SessionState::Broken) (void)co_await run(wire::Command("LOGOUT"), limit);
  impl_->state = SessionState::Logout;
  impl_->stream.close();
}

asio::awaitable<std::expected<ImapSession, ProviderError>> establish_session(
    ImapConnectionParams params, quillpost_connection::TrustAnchors anchors, ImapLimits limits,
    Quirks quirks) {
  using quillpost_connection::ConnectionType;
  const quillpost_connection::ServerAddress address{params.imap_host, params.imap_port,
                                                    params.imap_connection_type};
  QP_CO_LET(auto tcp, quillpost_connection::connect_tcp(address, limits.transport));
  quillpost_connection::MailStream stream = std::move(tcp);

  if (params.imap_connection_type == ConnectionType::StartTls) {
    ImapSession plain(std::move(stream), quirks, limits.transport.clock);
    auto r = co_await plain.run(wire::Command("STARTTLS"), limits.starttls);
    if (!r) {
      if (r.error() == ClientFailure::TimedOut)
        co_return std::unexpected(ProviderError::network("IMAP STARTTLS timed out"));
      co_return std::unexpected(ProviderError::network("IMAP STARTTLS is unavailable"));
    }
    if (r->status.status != wire::Status::Ok)
      co_return std::unexpected(ProviderError::network("IMAP STARTTLS is unavailable"));
    // Whatever the server sent after its OK was sent in plaintext: it is dropped with the old client.
    stream = std::move(plain).release_stream();
  }
  if (params.imap_connection_type != ConnectionType::Plain) {
    auto tls =
        co_await quillpost_connection::negotiate_tls(std::move(stream), address, anchors, limits.transport);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    stream = std::move(*tls);
  }

  ImapSession session(std::move(stream), quirks, limits.transport.clock);
  wire::Command login("LOGIN");
  login.astring(params.username).astring(params.password);
  const auto not_completed = [] {
    return std::unexpected(
        ProviderError::network("IMAP sign-in could not be completed. Check server and network settings."));
  };
  if (!login.ok()) co_return not_completed();
  auto r = co_await session.run(std::move(login), limits.login);
  if (!r) {
    if (r.error() == ClientFailure::TimedOut)
      co_return std::unexpected(ProviderError::network("IMAP sign-in timed out"));
    co_return not_completed();
  }
  if (r->status.status == wire::Status::No)
    co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  if (r->status.status != wire::Status::Ok) co_return not_completed();
  session.set_state(SessionState::Authenticated);
  g_sessions.fetch_add(1, std::memory_order_relaxed);
  co_return session;
}

}  // namespace quillpost_imap
