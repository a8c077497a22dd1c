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
std::atomic<std::uint64_t> g_mailbox_changes{0};

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whether `command` may change what a mailbox holds or a message's flags. Anything not known to only read
// counts; a FETCH counts when it reads a body without PEEK (which sets \Seen, RFC 3501 section 6.4.5).
bool may_change_mailboxes(const wire::Command& command) {
  const std::string text = upper(command.parts().front().bytes);
  std::string_view verb = text;
  if (verb.starts_with("UID ")) verb.remove_prefix(4);
  verb = verb.substr(0, verb.find(' '));
  // The commands that only read (IMAP command names, space-separated).
  static constexpr std::string_view kReading =
      " CAPABILITY NOOP LOGOUT STARTTLS AUTHENTICATE LOGIN ENABLE ID SELECT EXAMINE UNSELECT LIST LSUB STATUS"
      " NAMESPACE SEARCH IDLE CHECK ";
  if (!verb.empty() && kReading.find(" " + std::string(verb) + " ") != std::string_view::npos) return false;
  if (verb != "FETCH") return true;
  if (text.find("BODY[") != std::string::npos || text.find("BINARY[") != std::string::npos) return true;
  for (auto at = text.find("RFC822"); at != std::string::npos; at = text.find("RFC822", at + 6)) {
    const std::string_view rest = std::string_view(text).substr(at + 6);
    if (!rest.starts_with(".SIZE") && !rest.starts_with(".HEADER")) return true;
  }
  return false;
}
}  // namespace

ImapTraffic imap_traffic() { return {g_sessions.load(), g_commands.load()}; }

std::uint64_t imap_mailbox_changes() { return g_mailbox_changes.load(); }

// The read buffer a session keeps between responses at most.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

struct ImapSession::Impl {
  Impl(quillpost_connection::MailStream s, Quirks q, quillpost_platform::Clock* c)
      : stream(std::move(s)), quirks(q), clock(c) {}
  quillpost_connection::MailStream stream;
  Quirks quirks;
  quillpost_platform::Clock* clock;
  std::vector<std::byte> buffer;
  wire::ResponseParserState parser;
  unsigned counter = 0;
  std::size_t last_response_parsed = 0;  // what the response next_response gave last takes once read
  SessionState state = SessionState::NotAuthenticated;
  // Set while a command runs: a session dropped with a command unfinished has unread answers in flight.
  bool in_command = false;
  std::weak_ptr<SessionHome> home;
  std::uint64_t generation = 0;
  std::vector<std::string> signed_in_capabilities;
  std::optional<SelectedMailbox> selected;
  // Bytes read since the last run of commands began.
  std::size_t heard = 0;

  // Reads the next complete response; the deadline (if any) closes the stream to end the wait.
  asio::awaitable<std::expected<wire::Response, ClientFailure>> next_response() {
    for (;;) {
      auto step = wire::parse_response(buffer, parser);
      if (!step) co_return std::unexpected(ClientFailure::Unreadable);
      if (auto* parsed = std::get_if<wire::Parsed>(&*step)) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
        last_response_parsed = parsed->parsed;
        // A large message grows the buffer to its size (and more); a kept session would hold that much
        // for as long as it lives, so the room is given back once the bytes are out.
        if (buffer.capacity() > kKeptBufferBytes && buffer.size() <= kKeptBufferBytes / 4)
          buffer.shrink_to_fit();
        co_return std::move(parsed->response);
      }
      // A literal on its way gets its whole room at once rather than by doubling the buffer.
      if (parser.awaited > buffer.capacity()) buffer.reserve(parser.awaited);
      std::array<std::byte, 16384> chunk;
      auto n = co_await stream.read_some(chunk);
      if (!n) co_return std::unexpected(ClientFailure::Io);
      heard += *n;
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  asio::awaitable<std::expected<void, ClientFailure>> send(std::string_view text) {
    auto r = co_await stream.write_all(std::as_bytes(std::span(text.data(), text.size())));
    if (!r) co_return std::unexpected(ClientFailure::Io);
    co_return std::expected<void, ClientFailure>{};
  }

  static bool said_bye(const CommandResult& result) {
    return std::any_of(result.untagged.begin(), result.untagged.end(), [](const wire::Response& r) {
      return r.status && r.status->status == wire::Status::Bye;
    });
  }

  // Runs `commands` under one deadline; a command left without its tagged answer breaks the session.
  asio::awaitable<std::vector<std::expected<CommandResult, ClientFailure>>> run_on_strand(
      std::vector<wire::Command> commands, std::chrono::milliseconds limit, UntaggedTaker take) {
    std::vector<std::expected<CommandResult, ClientFailure>> out;
    if (state == SessionState::Broken) {
      out.assign(commands.size(), std::unexpected(ClientFailure::Io));
      co_return out;
    }
    in_command = true;
    heard = 0;
    quillpost_connection::Deadline deadline(stream.executor(), quillpost_connection::clock_or_system(clock),
                                            limit, [this] { stream.close(); });
    out = co_await exchange(std::move(commands), std::move(take));
    deadline.disarm();
    in_command = false;
    // An answer that arrived together with the expiry still wins.
    bool failed = false;
    for (auto& r : out) {
      if (r) continue;
      failed = true;
      if (deadline.expired() && r.error() != ClientFailure::NotSent)
        r = std::unexpected(ClientFailure::TimedOut);
    }
    if (failed) {
      state = SessionState::Broken;
      stream.close();
    }
    co_return out;
  }

  // The commands of one run, by the tags they were sent with.
  struct Pending {
    UntaggedTaker take;  // may take the untagged responses of the first command as they come
    std::vector<std::string> tags;
    std::vector<CommandResult> results;
    std::vector<bool> answered;
    std::vector<std::size_t> held_bytes;
    std::size_t open = 0;  // sent and not yet answered
    std::size_t oldest = 0;

    std::size_t oldest_open() {
      while (oldest < answered.size() && answered[oldest]) ++oldest;
      return oldest;
    }
  };

  // Reads answers until the continuation request (true, when `want_continuation`), until the command
  // `until` is answered (false), or, with `until` past the end, until every sent command is answered.
  // Untagged responses belong to the oldest command still waiting.
  asio::awaitable<std::expected<bool, ClientFailure>> await_answers(Pending* p, std::size_t until,
                                                                    bool want_continuation) {
    constexpr std::size_t kMaxUntagged = 1'000'000;
    for (;;) {
      if (!want_continuation && (until < p->answered.size() ? p->answered[until] : p->open == 0))
        co_return false;
      QP_CO_LET(auto response, next_response());
      switch (response.kind) {
        case wire::Response::Kind::Continuation:
          if (want_continuation) co_return true;
          break;  // an unexpected continuation request is ignored
        case wire::Response::Kind::Tagged: {
          const auto it = std::find(p->tags.begin(), p->tags.end(), response.tag);
          if (it == p->tags.end()) break;  // another command's tag: not ours to answer
          const auto i = static_cast<std::size_t>(it - p->tags.begin());
          if (p->answered[i]) break;
          p->results[i].status = std::move(*response.status);
          p->answered[i] = true;
          --p->open;
          if (want_continuation && i == until) co_return false;  // refused before its literal
          break;
        }
        case wire::Response::Kind::Untagged: {
          const auto i = p->oldest_open();
          if (i >= p->results.size()) break;
          if (i == 0 && p->take && p->take(response)) break;
          p->held_bytes[i] += last_response_parsed;
          if (p->results[i].untagged.size() >= kMaxUntagged ||
              p->held_bytes[i] > parser.limits.max_untagged_per_command)
            co_return std::unexpected(ClientFailure::Unreadable);
          p->results[i].untagged.push_back(std::move(response));
          break;
        }
      }
    }
  }

  // Writes each command without waiting for the answers of those before it (a synchronising literal
  // waits for its continuation request; a non-synchronising one goes straight on), then reads until
  // every command is answered.
  asio::awaitable<std::vector<std::expected<CommandResult, ClientFailure>>> exchange(
      std::vector<wire::Command> commands, UntaggedTaker take) {
    const std::size_t n = commands.size();
    Pending p;
    p.take = std::move(take);
    p.results.resize(n);
    p.answered.assign(n, false);
    p.held_bytes.assign(n, 0);
    std::vector<std::expected<CommandResult, ClientFailure>> out(n, std::unexpected(ClientFailure::Io));
    std::optional<ClientFailure> failure;
    std::vector<bool> unsendable(n, false);
    for (std::size_t c = 0; c < n && !failure; ++c) {
      if (!commands[c].ok()) {
        unsendable[c] = true;
        p.answered[c] = true;  // never sent: the answers that come belong to the others
        p.tags.emplace_back();
        continue;
      }
      p.tags.push_back(wire::command_tag(++counter));
      p.results[c].tag = p.tags.back();
      ++p.open;
      g_commands.fetch_add(1, std::memory_order_relaxed);
      const auto& parts = commands[c].parts();
      std::string pending = p.tags.back() + " ";
      bool refused = false;
      for (std::size_t i = 0; i < parts.size() && !refused; ++i) {
        if (!parts[i].literal) {
          pending += parts[i].data();
          continue;
        }
        pending += "\r\n";
        if (parts[i].non_synchronising) {
          pending += parts[i].data();
          continue;
        }
        if (auto w = co_await send(pending); !w) {
          failure = w.error();
          break;
        }
        pending.clear();
        auto go_on = co_await await_answers(&p, c, true);
        if (!go_on) {
          failure = go_on.error();
          break;
        }
        if (!*go_on) refused = true;  // the server answered the command before its literal
        pending = parts[i].data();
      }
      if (failure || refused) continue;
      pending += "\r\n";
      if (auto w = co_await send(pending); !w) failure = w.error();
    }
    if (!failure) {
      auto all = co_await await_answers(&p, n, false);
      if (!all) failure = all.error();
    }
    for (std::size_t c = 0; c < n; ++c) {
      if (unsendable[c]) {
        out[c] = std::unexpected(ClientFailure::NotSent);
      } else if (c < p.answered.size() && p.answered[c]) {
        out[c] = std::move(p.results[c]);
      } else if (failure.value_or(ClientFailure::Io) == ClientFailure::Io && said_bye(p.results[c])) {
        // The server ended the session on purpose (RFC 3501 section 7.1.5); Dovecot does so when it
        // cannot read a message that a FETCH asked for.
        out[c] = std::unexpected(ClientFailure::Ended);
      } else {
        out[c] = std::unexpected(failure.value_or(ClientFailure::Io));
      }
    }
    co_return out;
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
void ImapSession::set_state(SessionState state) {
  impl_->state = state;
  if (state != SessionState::Selected) impl_->selected.reset();
}

void ImapSession::set_selected_mailbox(SelectedMailbox mailbox) {
  impl_->state = SessionState::Selected;
  impl_->selected = std::move(mailbox);
}

bool ImapSession::heard_back() const { return impl_->heard > 0; }

const std::optional<SelectedMailbox>& ImapSession::selected_mailbox() const {
  static const std::optional<SelectedMailbox> none;
  return impl_->state == SessionState::Selected ? impl_->selected : none;
}
bool ImapSession::is_tls() const { return impl_->stream.is_tls(); }
asio::any_io_executor ImapSession::executor() const { return impl_->stream.executor(); }

quillpost_connection::MailStream ImapSession::release_stream() && {
  impl_->buffer.clear();  // nothing read ahead may reach the next layer
  return std::move(impl_->stream);
}

asio::awaitable<std::expected<CommandResult, ClientFailure>> ImapSession::run(wire::Command command,
                                                                              std::chrono::milliseconds limit,
                                                                              UntaggedTaker take) {
  std::vector<wire::Command> one;
  one.push_back(std::move(command));
  auto all = co_await run_commands(std::move(one), limit, std::move(take));
  co_return std::move(all.front());
}

asio::awaitable<std::vector<std::expected<CommandResult, ClientFailure>>> ImapSession::run_all(
    std::vector<wire::Command> commands, std::chrono::milliseconds limit) {
  co_return co_await run_commands(std::move(commands), limit, nullptr);
}

asio::awaitable<std::vector<std::expected<CommandResult, ClientFailure>>> ImapSession::run_commands(
    std::vector<wire::Command> commands, std::chrono::milliseconds limit, UntaggedTaker take) {
  Impl* impl = impl_.get();
  // Counted when sent and again when done, so that a state read from the server while such a command
  // ran is never taken for a later one.
  const auto changing =
      static_cast<std::uint64_t>(std::count_if(commands.begin(), commands.end(), may_change_mailboxes));
  g_mailbox_changes.fetch_add(changing);
  auto out = co_await quillpost_connection::run_on(
      impl->stream.executor(), impl->run_on_strand(std::move(commands), limit, std::move(take)));
  g_mailbox_changes.fetch_add(changing);
  co_return out;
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

const std::vector<std::string>& ImapSession::signed_in_capabilities() const {
  return impl_->signed_in_capabilities;
}

void ImapSession::set_signed_in_capabilities(std::vector<std::string> names) {
  impl_->signed_in_capabilities = std::move(names);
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
  // The capabilities after sign-in are those LOGIN's answer lists: its tagged OK and any CAPABILITY
  // response before it. The greeting, read among LOGIN's untagged responses when no STARTTLS came first,
  // lists those before sign-in (RFC 3501 section 7.1), which need not hold UIDPLUS or MOVE.
  std::vector<std::string> announced;
  for (const auto& u : r->untagged) {
    if (u.keyword != "CAPABILITY") continue;
    for (auto& n : wire::capabilities_of(u)) announced.push_back(std::move(n));
  }
  wire::Response tagged;
  tagged.kind = wire::Response::Kind::Tagged;
  tagged.status = r->status;
  for (auto& n : wire::capabilities_of(tagged)) announced.push_back(std::move(n));
  session.set_signed_in_capabilities(std::move(announced));
  g_sessions.fetch_add(1, std::memory_order_relaxed);
  co_return session;
}

}  // namespace quillpost_imap
