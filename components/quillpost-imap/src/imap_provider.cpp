/*
 * Signs in to an IMAP account, keeps what the sign-in taught about the server, and hands out
 * sessions, reused from a pool where possible. connect tries the credentials, then stores the
 * connection parameters and server features; open_session needs those parameters and fails with
 * SignInRequired until they exist. verify_settings runs connect over candidate endpoints and
 * afterwards puts the tested SMTP endpoint into the stored parameters. Parameters, folder names,
 * listed states and checkpoint numbers each have their own lock, held only for short,
 * non-suspending sections.
 */
#include "quillpost_imap/imap_provider.hpp"

#include "quillpost_connection/account_endpoints.hpp"
#include "quillpost_connection/deadline.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_platform/result.hpp"

#include "session_pool.hpp"

#include <algorithm>
#include <mutex>

namespace quillpost_imap {

namespace asio = boost::asio;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::CapabilitySet;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderFuture;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::ConnectionProbe;
using quillpost_contracts::support::Credentials;

ImapProvider::ImapProvider(quillpost_connection::TrustAnchors anchors, ImapProviderLimits limits,
                           Quirks quirks)
    : trust_anchors_(anchors), limits_(limits), quirks_(quirks) {
  // With idle_kept at zero pool_ stays null, which the session functions below take to mean that
  // each operation signs in anew.
  if (limits_.reuse.idle_kept > 0)
    pool_ = SessionPool::create(limits_.reuse, limits_.imap.transport.clock, limits_.imap.logout);
}

ImapProvider::ImapProvider(quillpost_contracts::identity::LocalId account_id,
                           quillpost_connection::TrustAnchors anchors, ImapProviderLimits limits,
                           Quirks quirks)
    : account_id_(account_id), trust_anchors_(anchors), limits_(limits), quirks_(quirks) {
  if (limits_.reuse.idle_kept > 0)
    pool_ = SessionPool::create(limits_.reuse, limits_.imap.transport.clock, limits_.imap.logout);
}

AccountKind ImapProvider::kind() const { return AccountKind::Imap; }

// Answers without asking the server. Whether messages can be moved depends on the server, so
// connect adds that to its probe and it is not set here.
CapabilitySet ImapProvider::fixed_capabilities() {
  CapabilitySet c;
  c.mail = true;
  c.mail_import = true;
  c.server_search = true;
  c.folder_hierarchy = true;
  c.drafts_on_server = true;
  c.sent_on_server = true;
  return c;
}

asio::awaitable<CapabilitySet> ImapProvider::capabilities() { co_return fixed_capabilities(); }

// Returns a copy so that callers can keep the parameters across a co_await without holding the
// lock.
std::optional<ImapConnectionParams> ImapProvider::copy_connection_params() const {
  std::shared_lock lock(params_lock_);
  return connection_params_;
}

void ImapProvider::replace_connection_params(ImapConnectionParams params) {
  {
    std::unique_lock lock(params_lock_);
    connection_params_ = std::move(params);
  }
  // Pooled sessions were signed in with the previous parameters, so they must not serve operations
  // that expect the new ones. The reset runs after params_lock_ is released, which keeps the two
  // from nesting.
  if (pool_) pool_->reset();
}

std::set<std::string> ImapProvider::copy_folder_names() const {
  std::shared_lock lock(folder_lock_);
  return folder_names_;
}

void ImapProvider::add_folder_name(std::string name) {
  std::unique_lock lock(folder_lock_);
  folder_names_.insert(std::move(name));
}

void ImapProvider::clear_folder_names() {
  std::unique_lock lock(folder_lock_);
  folder_names_.clear();
}

// `changes` is the imap_mailbox_changes() value the states belong to; take_listed_state refuses
// them once the counter has moved on.
void ImapProvider::keep_listed_states(std::map<std::string, ListedFolderState, std::less<>> states,
                                      std::uint64_t changes) {
  std::lock_guard lock(listed_lock_);
  listed_states_ = std::move(states);
  listed_changes_ = changes;
}

// Ties a modseq to the exact checkpoint text it was obtained with, by hash, so that
// checkpoint_modseq can later tell whether a caller's checkpoint is that one. At most one entry is
// kept per folder.
void ImapProvider::remember_checkpoint_modseq(const std::string& folder,
                                              const std::optional<std::string>& handed,
                                              std::string_view written,
                                              std::optional<std::uint64_t> modseq) const {
  const auto written_sha = quillpost_contracts::identity::fingerprint_of(written).bytes;
  std::lock_guard lock(modseq_lock_);
  const auto it = checkpoint_modseqs_.find(folder);
  // An entry for another checkpoint than the one handed in is out of date. Example: with A stored
  // and B handed in, A's entry goes even if B is written back unchanged.
  if (handed && it != checkpoint_modseqs_.end() &&
      it->second.checkpoint_sha256 != quillpost_contracts::identity::fingerprint_of(*handed).bytes)
    checkpoint_modseqs_.erase(it);
  // An unchanged checkpoint keeps its existing entry, if that survived the test above; the modseq
  // passed in is not stored then.
  if (handed && *handed == written) return;
  // Without a modseq for the new checkpoint the old number must go, as it describes a different
  // text.
  if (!modseq) {
    checkpoint_modseqs_.erase(folder);
    return;
  }
  checkpoint_modseqs_[folder] = CheckpointModseq{written_sha, *modseq};
}

std::optional<std::uint64_t> ImapProvider::checkpoint_modseq(std::string_view folder,
                                                             std::string_view checkpoint) const {
  std::lock_guard lock(modseq_lock_);
  const auto it = checkpoint_modseqs_.find(folder);
  if (it == checkpoint_modseqs_.end() ||
      it->second.checkpoint_sha256 != quillpost_contracts::identity::fingerprint_of(checkpoint).bytes)
    return std::nullopt;
  return it->second.modseq;
}

// Gives each listed state out at most once: the entry is erased before the freshness tests, so a
// stale one is removed as well.
std::optional<ImapProvider::ListedFolderState> ImapProvider::take_listed_state(
    std::string_view folder) const {
  std::lock_guard lock(listed_lock_);
  const auto it = listed_states_.find(folder);
  if (it == listed_states_.end()) return std::nullopt;
  const ListedFolderState state = it->second;
  listed_states_.erase(it);
  // The counter is shared by all sessions in the process and moves both before and after a command
  // that may change mailboxes. A change through another account therefore also discards the state,
  // which costs a fresh query but never yields old numbers.
  if (imap_mailbox_changes() != listed_changes_) return std::nullopt;
  const auto now = quillpost_connection::clock_or_system(limits_.imap.transport.clock).steady_now();
  // The counter cannot see changes made by other mail clients, so age limits how long a state is
  // believed.
  if (now - state.seen > kListedStateLifetime) return std::nullopt;
  return state;
}

std::expected<ImapConnectionParams, ProviderError> load_connection_params(const ImapProvider& provider) {
  auto params = provider.copy_connection_params();
  if (!params) return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  return std::move(*params);
}

asio::awaitable<std::expected<ImapSession, ProviderError>> establish_session(ImapConnectionParams params,
                                                                             const ImapProvider* provider) {
  co_return co_await establish_session(std::move(params), provider->trust_anchors(), provider->limits().imap,
                                       provider->quirks());
}

asio::awaitable<std::expected<ImapSession, ProviderError>> open_session(const ImapProvider* provider) {
  // Comes before the pool is asked, so a provider that has no stored parameters reports
  // SignInRequired whatever the pool holds.
  auto params = QP_CO_TRY(load_connection_params(*provider));
  if (auto reused = co_await reuse_session(provider, ReuseFor::Authenticated)) co_return std::move(*reused);
  co_return co_await establish_lent_session(std::move(params), provider);
}

asio::awaitable<std::expected<ImapSession, ProviderError>> establish_lent_session(
    ImapConnectionParams params, const ImapProvider* provider) {
  auto fresh = co_await establish_session(std::move(params), provider);
  if (!fresh) co_return fresh;
  if (provider->server_condstore()) {
    // Servers report a folder's HIGHESTMODSEQ on SELECT once CONDSTORE is enabled (RFC 7162); a refusal
    // only means the inventories read whole folders.
    (void)co_await fresh->run(wire::Command("ENABLE CONDSTORE"), provider->limits().imap.command);
  }
  // Lending comes after ENABLE, so the session is already prepared when it first reaches the pool.
  // Once it has a home, dropping it hands it back if it is still reusable.
  if (provider->session_pool()) provider->session_pool()->lend(*fresh);
  co_return fresh;
}

// Returns nullopt when there is no pool, no fitting session, or a check fails; open_session then
// signs in anew.
asio::awaitable<std::optional<ImapSession>> reuse_session(const ImapProvider* provider, ReuseFor use) {
  SessionPool* pool = provider->session_pool();
  if (pool == nullptr) co_return std::nullopt;
  const auto pick = use == ReuseFor::SelectLeastRecent  ? SessionPool::Pick::Oldest
                    : use == ReuseFor::SelectUnselected ? SessionPool::Pick::Unselected
                                                        : SessionPool::Pick::Newest;
  // An operation in the signed-in state takes a session with no folder selected before it gives up the
  // selection of the one least recently used.
  auto idle = use == ReuseFor::Authenticated ? pool->take(SessionPool::Pick::Unselected) : pool->take(pick);
  if (!idle && use == ReuseFor::Authenticated) idle = pool->take(SessionPool::Pick::Oldest);
  if (!idle) co_return std::nullopt;
  ImapSession session = std::move(idle->session);
  const auto& reuse = pool->settings();
  // Whatever fails here only costs a new session: the borrower never sees it.
  const auto answered_ok = [](const std::expected<CommandResult, ClientFailure>& r) {
    return r && r->status.status == wire::Status::Ok;
  };
  if (session.state() == SessionState::Selected && use == ReuseFor::Authenticated) {
    // UNSELECT leaves the folder without expunging anything (CLOSE would expunge). A server that does not
    // offer it has no such way out: the session is signed out and the borrower gets a new one.
    if (!provider->server_unselect()) {
      co_await session.logout(provider->limits().imap.logout);
      co_return std::nullopt;
    }
    auto r = co_await session.run(wire::Command("UNSELECT"), reuse.check_limit);
    if (!answered_ok(r)) co_return std::nullopt;
    // Also clears the remembered mailbox, so the session no longer claims a selection the server
    // has dropped.
    session.set_state(SessionState::Authenticated);
  } else if (use == ReuseFor::Authenticated ||
             pool->clock().steady_now() - idle->since >= reuse.check_after) {
    // Reached for an unselected session wanted in the signed-in state, however short its rest, and
    // for other uses once it has been idle for check_after or longer. UNSELECT above already
    // proves that the connection is alive, so that path needs no NOOP.
    auto r = co_await session.run(wire::Command("NOOP"), reuse.check_limit);
    if (!answered_ok(r)) co_return std::nullopt;
  }
  // Lent only after the checks. A session that failed one has no home at that point, so dropping
  // it does not put it back into the pool.
  pool->lend(session);
  co_return std::optional<ImapSession>(std::move(session));
}

// Finds a session that already has `mailbox` selected, which spares the SELECT. The name is taken
// by value because a coroutine may still need it after the caller's string is gone.
asio::awaitable<std::optional<ImapSession>> reuse_selected_session(const ImapProvider* provider,
                                                                   std::string mailbox) {
  SessionPool* pool = provider->session_pool();
  if (pool == nullptr) co_return std::nullopt;
  auto idle = pool->take_selected(mailbox);
  if (!idle) co_return std::nullopt;
  ImapSession session = std::move(idle->session);
  const auto& reuse = pool->settings();
  if (pool->clock().steady_now() - idle->since >= reuse.check_after) {
    auto r = co_await session.run(wire::Command("NOOP"), reuse.check_limit);
    if (!r || r->status.status != wire::Status::Ok) co_return std::nullopt;
  }
  pool->lend(session);
  co_return std::optional<ImapSession>(std::move(session));
}

// Stores nothing until sign-in and the UIDPLUS check have succeeded, so a failed attempt leaves
// earlier parameters and server features as they were.
ProviderFuture<ConnectionProbe> ImapProvider::connect(Credentials credentials, AccountSettings settings) {
  if (settings.kind != AccountKind::Imap)
    co_return std::unexpected(ProviderError::protocol("IMAP provider requires an IMAP account"));
  const auto* password = credentials.if_password();
  if (password == nullptr || password->username.empty() || password->password.empty())
    co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  auto [imap, smtp] =
      QP_CO_TRY(quillpost_connection::account_endpoints(settings, "imap", "Missing IMAP server"));

  // The values are matched by position. The hosts and ports run IMAP then SMTP, but the connection
  // types run SMTP then IMAP; swapping those two would still compile.
  ImapConnectionParams params{
      password->username, password->password,   imap.host,           smtp.host, imap.port,
      smtp.port,          smtp.connection_type, imap.connection_type};
  // Uses the plain establish_session, not the lending one: this session only probes the server and
  // is logged out below. params is copied because it is stored later.
  QP_CO_LET(auto session, establish_session(params, this));
  // What the server announced with the sign-in needs no CAPABILITY command (RFC 3501 section 6.2.3).
  std::expected<std::vector<std::string>, ProviderError> caps = session.signed_in_capabilities();
  if (caps->empty()) caps = co_await session.capability(limits_.imap.capability);
  if (!caps) co_return std::unexpected(std::move(caps.error()));  // dropped without LOGOUT
  if (std::find(caps->begin(), caps->end(), "UIDPLUS") == caps->end())
    co_return std::unexpected(
        ProviderError::unsupported("IMAP server must support UIDPLUS for safe per-message deletion"));
  const bool move = std::find(caps->begin(), caps->end(), "MOVE") != caps->end();
  const bool qresync = std::find(caps->begin(), caps->end(), "QRESYNC") != caps->end();
  // QRESYNC implies CONDSTORE (RFC 7162).
  const bool condstore = qresync || std::find(caps->begin(), caps->end(), "CONDSTORE") != caps->end();
  const bool multiappend = std::find(caps->begin(), caps->end(), "MULTIAPPEND") != caps->end();
  const bool literal_plus = std::find(caps->begin(), caps->end(), "LITERAL+") != caps->end();
  const bool esearch = std::find(caps->begin(), caps->end(), "ESEARCH") != caps->end();
  // IMAP4rev2 has UNSELECT in its base protocol, so a server announcing it need not list the
  // extension.
  const bool unselect = std::find(caps->begin(), caps->end(), "UNSELECT") != caps->end() ||
                        std::find(caps->begin(), caps->end(), "IMAP4rev2") != caps->end();
  const bool list_status = std::find(caps->begin(), caps->end(), "LIST-STATUS") != caps->end();

  // From here on the new sign-in replaces what was known of the previous one. Folder names, listed
  // states and modseqs are cleared because they may come from another server or account.
  replace_connection_params(std::move(params));
  clear_folder_names();
  set_server_moves(move);
  set_server_changes(condstore, qresync);
  set_server_appends(multiappend, literal_plus);
  set_server_esearch(esearch);
  set_server_unselect(unselect);
  set_server_list_status(list_status);
  // The zero is never compared: with an empty map take_listed_state returns before it looks at the
  // counter.
  keep_listed_states({}, 0);
  {
    std::lock_guard lock(modseq_lock_);
    checkpoint_modseqs_.clear();
  }
  // The outcome of LOGOUT is ignored; the account is already stored, and logout closes the stream
  // in any case.
  co_await session.logout(limits_.imap.logout);
  ConnectionProbe probe;
  probe.capabilities = fixed_capabilities();
  probe.capabilities.move_within_account = move;
  quillpost_contracts::model::Identity identity;
  identity.name = settings.display_name;
  identity.email = settings.email;
  identity.is_default = true;
  probe.identities.push_back(std::move(identity));
  co_return probe;
}

// Drops the probe and passes on only success or the error, but keeps connect's side effects: the
// attempt that succeeds leaves its parameters stored.
asio::awaitable<std::expected<void, ProviderError>> ImapProvider::connect_attempt(Credentials credentials,
                                                                                  AccountSettings settings) {
  QP_CO_AWAIT_CHECK(connect(std::move(credentials), std::move(settings)));
  co_return std::expected<void, ProviderError>{};
}

ProviderFuture<AccountSettings> ImapProvider::verify_settings(Credentials credentials,
                                                              AccountSettings settings) {
  AccountSettings r = settings;
  auto smtp_candidates = QP_CO_TRY(quillpost_connection::endpoints_from_settings(settings, "smtp"));
  // connect needs an SMTP endpoint too, although it only contacts the IMAP server. The first
  // candidate fills that place until test_smtp has found a working one.
  r.endpoints["smtp_url"] = quillpost_connection::url_text("smtp", smtp_candidates.candidates.front());

  // Capturing r and credentials by reference works because both live in this coroutine's frame,
  // which waits for test_endpoints to finish. Each attempt changes its own copy of r, so a failed
  // candidate leaves no trace in the result.
  quillpost_connection::EndpointAttempt attempt =
      [this, &r, &credentials](quillpost_connection::ServerAddress candidate) {
        AccountSettings trial = r;
        trial.endpoints["imap_url"] = quillpost_connection::url_text("imap", candidate);
        return connect_attempt(credentials, std::move(trial));
      };
  QP_CO_LET(auto imap,
            quillpost_connection::test_endpoints(settings, "imap", std::move(attempt), limits_.imap_attempt,
                                                 limits_.imap.transport.clock));
  auto smtp =
      co_await quillpost_connection::test_smtp(settings, credentials, trust_anchors_, limits_.smtp_test);
  if (!smtp) co_return std::unexpected(std::move(smtp.error()));

  // The IMAP attempts stored the provisional first SMTP candidate; submissions must use the one that
  // worked.
  if (auto params = copy_connection_params()) {
    params->smtp_host = smtp->host;
    params->smtp_port = smtp->port;
    params->smtp_connection_type = smtp->connection_type;
    replace_connection_params(std::move(*params));
  }

  // The host entries are removed so that the tested URLs alone name the servers in the returned
  // settings.
  r.endpoints.erase("imap_host");
  r.endpoints.erase("smtp_host");
  r.endpoints["imap_url"] = quillpost_connection::url_text("imap", imap);
  r.endpoints["smtp_url"] = quillpost_connection::url_text("smtp", *smtp);
  // The permission is dropped only if both connections are encrypted. With TLS for IMAP but Plain
  // for SMTP it stays, because the saved settings still rely on it.
  if (imap.connection_type != quillpost_connection::ConnectionType::Plain &&
      smtp->connection_type != quillpost_connection::ConnectionType::Plain)
    r.endpoints.erase("allow_unencrypted");
  co_return r;
}

}  // namespace quillpost_imap
