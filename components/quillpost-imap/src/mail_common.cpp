#include <algorithm>
#include <charconv>
#include <cstdio>
#include "quillpost_platform/result.hpp"

#include "mail_internal.hpp"
#include "quillpost_connection/deadline.hpp"
#include "session_pool.hpp"

namespace quillpost_imap::mail {

namespace asio = boost::asio;
using quillpost_contracts::DateTime;
using quillpost_contracts::provider::AuthError;

Result<void> check_message_ref(const ImapProvider& provider, const RemoteRef& ref) {
  if (ref.account_id != provider.account_id())
    return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  const auto invalid = [] { return std::unexpected(ProviderError::protocol("Invalid IMAP reference")); };
  if (ref.remote_id.empty()) return invalid();
  const std::string_view id = ref.remote_id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return invalid();
    // U+0080..U+009F is C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return invalid();
    }
  }
  return {};
}

RemoteRef make_ref(const ImapProvider& provider, std::string remote_id) {
  return RemoteRef{provider.account_id(), std::move(remote_id), std::nullopt};
}

asio::awaitable<std::expected<CommandResult, ImapFailure>> run_raw(ImapSession* session,
                                                                   wire::Command command,
                                                                   std::chrono::milliseconds limit,
                                                                   UntaggedTaker take) {
  auto r = co_await session->run(std::move(command), limit, std::move(take));
  if (!r) co_return std::unexpected(ImapFailure{r.error(), std::nullopt});
  if (r->status.status != wire::Status::Ok) co_return std::unexpected(ImapFailure{std::nullopt, r->status});
  co_return std::move(*r);
}

asio::awaitable<Result<CommandResult>> run_ok(ImapSession* session, wire::Command command,
                                              std::chrono::milliseconds limit, UntaggedTaker take) {
  auto r = co_await run_raw(session, std::move(command), limit, std::move(take));
  if (!r) co_return std::unexpected(map_imap_error(r.error()));
  co_return std::move(*r);
}

namespace {

// The session a SELECT goes on: for `Kept`, the most recently used idle session. For `KeepOthers`, an idle
// one with no folder selected; else a new one while the pool has room for one more idle session (its
// sign-in refused, perhaps for the connections the server allows the user, the least recently used idle
// one serves instead, and no more are opened for folders); else the least recently used idle session. No
// session: the caller opens a new one.
struct SessionToSelectOn {
  std::optional<ImapSession> session;
  bool kept = false;  // an idle one of the pool, which the server may have dropped meanwhile
};

asio::awaitable<Result<SessionToSelectOn>> session_to_select_on(const ImapProvider* provider,
                                                                ImapConnectionParams params,
                                                                FolderSession choice,
                                                                std::optional<ImapSession> given) {
  SessionPool* pool = provider->session_pool();
  const auto kept = [](std::optional<ImapSession> reused) {
    const bool found = reused.has_value();
    return SessionToSelectOn{std::move(reused), found};
  };
  if (given) co_return kept(std::move(given));
  if (choice == FolderSession::Kept || pool == nullptr)
    co_return kept(co_await reuse_session(provider, ReuseFor::Select));
  if (auto unselected = co_await reuse_session(provider, ReuseFor::SelectUnselected))
    co_return kept(std::move(unselected));
  if (!pool->room_for_another())
    co_return kept(co_await reuse_session(provider, ReuseFor::SelectLeastRecent));
  const std::size_t idle = pool->idle_count();
  auto opened = co_await establish_lent_session(std::move(params), provider);
  if (opened) co_return SessionToSelectOn{std::move(*opened), false};
  if (auto reused = co_await reuse_session(provider, ReuseFor::SelectLeastRecent)) {
    // The kept sessions still work where one more was refused: the server allows no more at once.
    pool->another_refused(idle);
    co_return kept(std::move(reused));
  }
  co_return std::unexpected(std::move(opened.error()));
}

}  // namespace

asio::awaitable<Result<SelectedFolder>> select_folder(const ImapProvider* provider, std::string folder,
                                                      FolderSession choice, std::optional<ImapSession> on) {
  auto params = QP_CO_TRY(load_connection_params(*provider));
  auto quoted = wire::quoted_string(folder);
  const auto select_command = [&] {
    wire::Command select("SELECT");
    if (quoted) {
      select.text(" ").text(*quoted);
    } else {
      // A raw name with 8-bit bytes cannot stand in a quoted string (RFC 3501): it goes as a literal; CR,
      // LF and NUL make the command unsendable.
      select.astring(folder);
    }
    return select;
  };
  QP_CO_LET(auto chosen, session_to_select_on(provider, params, choice, std::move(on)));
  std::optional<ImapSession> reused = std::move(chosen.session);
  std::optional<std::expected<CommandResult, ImapFailure>> answer;
  if (reused) {
    // A SELECT deselects the folder selected before, also when it fails (RFC 3501 section 6.3.1).
    if (reused->state() == SessionState::Selected) reused->set_state(SessionState::Authenticated);
    answer = co_await run_raw(&*reused, select_command(), provider->limits().imap.command);
    // A kept session that the server dropped while it was idle (or that broke since) gives no answer:
    // the SELECT is repeated once on a new session, as if none had been kept.
    if (chosen.kept && !*answer && answer->error().client &&
        answer->error().client != ClientFailure::NotSent) {
      reused.reset();
      answer.reset();
    }
  }
  if (!reused) {
    QP_CO_LET(auto opened, establish_lent_session(std::move(params), provider));
    reused.emplace(std::move(opened));
    answer = co_await run_raw(&*reused, select_command(), provider->limits().imap.command);
  }
  ImapSession session = std::move(*reused);
  auto r = std::move(*answer);
  if (!r) co_return std::unexpected(map_imap_error(r.error()));
  std::optional<std::uint32_t> validity;
  for (const auto& u : r->untagged) {
    if (!u.status || !u.status->code || u.status->code->name != "UIDVALIDITY") continue;
    std::uint32_t v = 0;
    const auto& a = u.status->code->arguments;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    if (ec == std::errc{} && end == a.data() + a.size()) {
      validity = v;
      break;
    }
  }
  if (!validity)
    co_return std::unexpected(ProviderError::protocol("IMAP server did not provide UIDVALIDITY"));
  std::optional<std::uint64_t> modseq;
  for (const auto& u : r->untagged) {
    if (!u.status || !u.status->code) continue;
    if (u.status->code->name == "NOMODSEQ") {
      modseq.reset();
      break;
    }
    if (u.status->code->name != "HIGHESTMODSEQ") continue;
    std::uint64_t m = 0;
    const auto& a = u.status->code->arguments;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), m);
    if (ec == std::errc{} && end == a.data() + a.size()) modseq = m;
  }
  session.set_selected_mailbox(SelectedMailbox{folder, *validity});
  co_return SelectedFolder{std::move(session), *validity, modseq};
}

asio::awaitable<Result<SelectedFolder>> folder_for_reading(const ImapProvider* provider, std::string folder,
                                                           bool* kept) {
  *kept = false;
  if (auto session = co_await reuse_selected_session(provider, folder)) {
    const auto uidvalidity = session->selected_mailbox()->uidvalidity;
    *kept = true;
    co_return SelectedFolder{std::move(*session), uidvalidity, std::nullopt};
  }
  co_return co_await select_folder(provider, std::move(folder), FolderSession::KeepOthers);
}

DateTime now_utc(const ImapProvider& provider) {
  auto& clock = quillpost_connection::clock_or_system(provider.limits().imap.transport.clock);
  return DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
}

}  // namespace quillpost_imap::mail
