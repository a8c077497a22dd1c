// The Microsoft browser sign-in: PKCE in the user's browser, the answer on a loopback receiver, the code
// exchanged for tokens, the profile read to learn who signed in, a connection check with the account's
// provider, then the grant into the keychain and the account into the store.

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "google_oauth/strict_json.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/desktop_launch.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "sign_in/bounded_answer.hpp"
#include "sign_in/loopback.hpp"
#include "sign_in/text.hpp"

namespace quillpost_core::microsoft {

namespace asio = boost::asio;
namespace http = quillpost_net::http;
namespace provider = quillpost_contracts::provider;
namespace model = quillpost_contracts::model;
using asio::ip::tcp;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::support::AccountSettings;

namespace {

constexpr std::string_view kCallbackPath = "/microsoft-callback";
constexpr std::string_view kSuccessBody = "Microsoft sign-in response received. Return to the app.";
constexpr std::uint64_t kMaxCodeExchangeAnswer = 131072;
constexpr std::size_t kMaxHintBytes = 320;
// Bounds the wait for the browser's answer, not the code exchange that follows, which has its own
// request timeout.
constexpr auto kSignInLifetime = std::chrono::seconds(300);

CoreError invalid_response() { return protocol_error("Microsoft sign-in returned an invalid response"); }
CoreError sign_in_again() {
  return core_error("AuthRequired", "Sign in to Microsoft again. Your saved data is preserved.", false);
}
CoreError temporarily_unavailable() {
  return core_error("Network", "Microsoft sign-in is temporarily unavailable", true);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The callback, bounded by the sign-in's lifetime; the listener closes when it ends.
asio::awaitable<std::expected<std::string, CoreError>> await_code(
    std::shared_ptr<const MicrosoftAccounts> accounts, std::unique_ptr<tcp::acceptor> listener,
    sign_in::CallbackRules rules) {
  quillpost_platform::Clock& clock = *accounts->parts().clock;
  // The receiver gets a bare pointer, so the listener stays owned by this coroutine until the wait
  // is over.
  auto outcome = co_await quillpost_platform::with_timeout(clock, kSignInLifetime,
                                                           sign_in::receive_callback(listener.get(), rules));
  // Closed before the outcome is looked at, so the port is given back after a timeout or a refusal
  // too. A failing close is ignored, since it must not cost the user a code already received.
  boost::system::error_code ignored;
  listener->close(ignored);
  // The outcome is nested: an empty outer result means the time ran out, an empty inner one that
  // the receiver failed, and a value can still say that the user refused.
  if (!outcome)
    co_return std::unexpected(core_error("Cancelled", "Microsoft sign-in timed out. Try again.", false));
  if (!*outcome) co_return std::unexpected(invalid_response());
  if ((*outcome)->kind == sign_in::CallbackKind::Denied)
    co_return std::unexpected(
        core_error("Cancelled", "Microsoft sign-in was not authorized. No account was changed.", false));
  co_return std::move((*outcome)->code);
}

// The code exchange: one POST without retries. The whole answer is read (at most 131072 bytes) before its
// status is looked at; an answer broken off after its head is an interrupted response, not an endpoint
// that could not be reached.
asio::awaitable<std::expected<TokenAnswer, CoreError>> exchange_code(
    std::shared_ptr<const MicrosoftAccounts> accounts, std::string client_id, std::string code,
    std::string redirect_uri, std::string verifier) {
  const auto& parts = accounts->parts();
  // The token request's client is built once at start-up; one that could not be built fails here.
  if (!parts.http) co_return std::unexpected(invalid_response());
  http::HttpRequest request;
  request.method = "POST";
  request.url = parts.endpoints.token_endpoint.token;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = quillpost_net::form::encode({{"client_id", client_id},
                                              {"grant_type", "authorization_code"},
                                              {"code", code},
                                              {"redirect_uri", redirect_uri},
                                              {"code_verifier", verifier},
                                              {"scope", microsoft_scope(parts.full_access)}});
  request.max_body_bytes = kMaxCodeExchangeAnswer;
  request.timeout = std::chrono::seconds(30);
  // Shared by both sink callbacks and this coroutine. The body is collected here and not in the
  // client's answer, so status and text are read from it below.
  auto seen = std::make_shared<sign_in::BoundedAnswer>();
  http::BodySink sink;
  sink.on_head = [seen](const http::HttpResponseHead& head) {
    seen->head_seen = true;
    seen->status = head.status;
    return true;
  };
  sink.on_data = sign_in::bounded_body(seen, kMaxCodeExchangeAnswer);
  request.sink = std::move(sink);
  auto answer = co_await parts.http->send(std::move(request));
  // Tested before the general failure, because the head has been seen by then and an oversized
  // answer would otherwise be reported as an interrupted, retryable one.
  if (seen->too_large || (!answer && answer.error().kind == http::HttpErrorKind::TooLarge))
    co_return std::unexpected(invalid_response());
  if (!answer) {
    // Once a head has arrived the endpoint was reached, so the break is named an interruption. A
    // failure before that, other than a protocol error, means it was not available. Both are
    // retryable.
    if (seen->head_seen || answer.error().kind == http::HttpErrorKind::Protocol)
      co_return std::unexpected(core_error("Network", "Microsoft response interrupted", true));
    co_return std::unexpected(temporarily_unavailable());
  }
  const int status = seen->status;
  // 429 and 500 to 599 may pass by themselves and are retryable; any other status outside 200 to
  // 299, such as a 400 for a used code, needs a new sign-in.
  if (status == 429 || (status >= 500 && status <= 599)) co_return std::unexpected(temporarily_unavailable());
  if (status < 200 || status > 299) co_return std::unexpected(sign_in_again());
  co_return parse_token_response(seen->body, parts.full_access);
}

// The browser part of a sign-in: the authorization page opened with PKCE, its answer taken on a loopback
// receiver, and the code exchanged for tokens.
asio::awaitable<std::expected<TokenAnswer, CoreError>> authorize_in_browser(
    Core core, std::shared_ptr<const MicrosoftAccounts> accounts, std::string client_id,
    std::optional<std::string> login_hint) {
  const auto& parts = accounts->parts();
  // The listener is open before the browser starts: its port is part of the redirect address, and
  // a quick answer must find somebody listening.
  auto listener = sign_in::open_loopback_listener(co_await asio::this_coro::executor);
  if (!listener) co_return std::unexpected(invalid_response());
  boost::system::error_code error;
  const auto port = listener->local_endpoint(error).port();
  // On an error local_endpoint returns a default endpoint with port 0, so both signs are checked
  // before the port goes into an address.
  if (error || port == 0) co_return std::unexpected(invalid_response());
  // Built once and sent twice, to the authorization page and with the code; OAuth demands that
  // both texts are identical.
  const std::string redirect_uri = "http://localhost:" + std::to_string(port) + std::string(kCallbackPath);

  std::string state;
  std::string verifier;
  // The random source can throw. Without good random values there is no sign-in, so the failure
  // ends it instead of falling back to weaker ones.
  try {
    state = sign_in::random_token(16);
    verifier = sign_in::random_token(32);
  } catch (...) {
    co_return std::unexpected(invalid_response());
  }
  // The browser sees just the challenge derived from the verifier. The verifier itself goes out
  // with the code exchange, so a code picked up on the way is of no use alone. The state is
  // checked against the callback.
  quillpost_net::form::Pairs query{
      {"client_id", client_id},
      {"response_type", "code"},
      {"redirect_uri", redirect_uri},
      {"response_mode", "query"},
      {"scope", microsoft_scope(parts.full_access)},
      {"state", state},
      {"code_challenge", sign_in::pkce_challenge(verifier)},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
  };
  // A hint the platform could misread is left out; the user picks the account in the browser anyway.
  if (login_hint && login_hint->size() <= kMaxHintBytes && sign_in::free_of_controls(*login_hint))
    query.emplace_back("login_hint", *login_hint);
  const std::string& endpoint = parts.endpoints.authorization;
  // An endpoint that already carries a query is continued with "&", since a second "?" would
  // become part of a value.
  const std::string address =
      endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + quillpost_net::form::encode(query);

  auto open = [&address]() -> std::expected<void, CoreError> {
    // This call waits for the launcher to end, which is why it runs on the blocking pool. The
    // address is captured by reference and outlives the job, as the coroutine waits below.
    switch (run_and_wait("xdg-open", address)) {
      case LaunchOutcome::Success:
        return {};
      case LaunchOutcome::Failed:
        return std::unexpected(protocol_error("Could not open Microsoft sign-in in your browser"));
      default:
        return std::unexpected(invalid_response());
    }
  };
  QP_CO_AWAIT_CHECK(
      run_blocking_task(core.blocking_pool(), "Microsoft sign-in returned an invalid response", open));

  // The host rule includes the port, for example localhost:49152, and must agree with the redirect
  // address built above.
  const sign_in::CallbackRules rules{
      .host = "localhost:" + std::to_string(port),
      .path = std::string(kCallbackPath),
      .state = state,
      .ascii_code = false,
      .success_body = std::string(kSuccessBody),
  };
  // The listener is handed over and closed inside await_code, so the port is already free when the
  // code is exchanged.
  QP_CO_LET(const std::string code, await_code(accounts, std::move(listener), rules));
  auto token = co_await exchange_code(accounts, client_id, code, redirect_uri, verifier);
  co_return token;
}

}  // namespace

// Accepts a strict JSON object with client_id as its single member, and gives back the id. Any
// deviation is the same error, which microsoft_availability reads as having no registration.
std::expected<std::string, CoreError> microsoft_client_registration(std::string_view document) {
  auto tree = sign_in_json::parse_strict(document);
  if (!tree || !tree->is_object() || tree->size() != 1) return std::unexpected(invalid_response());
  bool wrong = false;
  auto id = sign_in_json::optional_text(*tree, "client_id", wrong);
  // The length is fixed first, so the loop can judge by position alone and a shorter id cannot
  // pass with its tail missing.
  if (wrong || !id || id->size() != 36) return std::unexpected(invalid_response());
  const std::string& text = *id;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The shape is a version 4 UUID in lower case: groups of 8, 4, 4, 4 and 12 digits, hyphens at
    // 8, 13, 18 and 23, a 4 at 14 and one of 8, 9, a or b at 19. Capital letters are refused, so
    // one id has one spelling and later comparisons can be exact.
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-'
                    : i == 14                                 ? c == '4'
                    : i == 19                                 ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                                              : is_lower_hex(c);
    if (!ok) return std::unexpected(invalid_response());
  }
  return text;
}

// Works on a copy of the parts, so the program's own settings keep their access mode. Clearing
// full_access also switches microsoft_client_id to the read-only registration and microsoft_scope
// to the reading permissions.
std::shared_ptr<const MicrosoftAccounts> migration_sign_in(const MicrosoftAccounts& program) {
  MicrosoftAccounts::Parts parts = program.parts();
  parts.full_access = false;
  return std::make_shared<const MicrosoftAccounts>(std::move(parts));
}

std::expected<void, CoreError> use_migration_sign_in(accounts::AccountServicesRegistry& services) {
  const auto* graph = services.find_as<GraphServices>(model::AccountKind::MicrosoftGraph);
  // With no Graph services or no sign-in behind them there is nothing to switch, and that counts
  // as success.
  if (graph == nullptr || graph->sign_in() == nullptr) return {};
  return services.replace_kind(model::AccountKind::MicrosoftGraph,
                               graph_account_services(migration_sign_in(*graph->sign_in())));
}

// The access mode picks the registration, so a grant made in one mode does not match the other
// when the two ids differ. The text is parsed anew on each call.
std::expected<std::string, CoreError> microsoft_client_id(const MicrosoftAccounts& accounts) {
  const auto& parts = accounts.parts();
  return microsoft_client_registration(parts.full_access ? parts.full_registration
                                                         : parts.read_only_registration);
}

const GraphServices* graph_services(const CoreServices& services) {
  return accounts::services_as<GraphServices>(services, model::AccountKind::MicrosoftGraph);
}

MicrosoftAvailability microsoft_unavailable() {
  // The program carries no Microsoft client registration unless its build supplies one.
  return MicrosoftAvailability{.available = false,
                               .detail = "Microsoft sign-in is currently available on desktop"};
}

// Depends on the registration text alone; neither the network nor the keychain is asked.
MicrosoftAvailability microsoft_availability(const MicrosoftAccounts& accounts) {
  if (microsoft_client_id(accounts).has_value())
    return MicrosoftAvailability{.available = true, .detail = std::nullopt};
  return microsoft_unavailable();
}

// With an account id this is a reconnection, without one a new account. The keychain and the store
// are not written until the browser, the profile and the connection check have all succeeded, so a
// failure up to then leaves saved data as it was.
asio::awaitable<std::expected<model::Account, CoreError>> microsoft_sign_in(
    Core core, std::optional<LocalId> account_id, std::optional<std::string> login_hint) {
  const CoreServices& services = core.services();
  const GraphServices* graph = graph_services(services);
  // The shared pointer is held in the coroutine, so the settings and the references into them last
  // through the waits below.
  const std::shared_ptr<const MicrosoftAccounts> microsoft_settings =
      graph != nullptr ? graph->sign_in() : nullptr;
  if (!microsoft_settings || !microsoft_availability(*microsoft_settings).available)
    co_return std::unexpected(
        provider_error_to_core(provider::ProviderError::unsupported("Microsoft desktop sign-in required")));
  const MicrosoftAccounts& accounts = *microsoft_settings;
  const auto& parts = accounts.parts();
  // A second sign-in is turned away at once instead of queueing, since a waiting one would open
  // another browser page later, unasked.
  auto gate = graph->sign_in_lock(services)->try_lock();
  if (!gate) co_return std::unexpected(protocol_error("Microsoft sign-in is already open"));
  const std::string client_id = QP_CO_TRY(microsoft_client_id(accounts));

  // A reconnection keeps the user and the registration the account signed in with.
  std::optional<quillpost_store::accounts::MicrosoftIdentity> expected;
  if (account_id) {
    auto read = [id = *account_id](const quillpost_store::Store& store) {
      return quillpost_store::accounts::load_microsoft_identity(store, id);
    };
    QP_CO_LET(auto identity, run_storage_task(core, read));
    // Checked before the browser opens. The keychain entry's name is made from registration and
    // user, so a different registration would start a second entry instead of renewing the
    // account's own.
    if (!identity || identity->client_id != client_id) co_return std::unexpected(sign_in_again());
    expected = std::move(*identity);
  }

  QP_CO_LET(auto token, authorize_in_browser(core, microsoft_settings, client_id, login_hint));

  auto profile = co_await read_microsoft_profile(parts.profile, token.access_token);
  if (!profile) co_return std::unexpected(provider_error_to_core(profile.error()));
  // The browser lets the user pick any account, so the choice is checked against the stored one
  // before anything is written.
  if (expected && profile->user_id != expected->user_id)
    co_return std::unexpected(core_error(
        "IdentityMismatch", "Choose the original Microsoft account. Your saved data is unchanged.", false));

  // A reconnection goes on with the stored settings, so the user's own name, colour and sync
  // window survive it. The defaults below are for a new account, whose address doubles as its
  // display name.
  AccountSettings settings;
  if (account_id) {
    auto read = [id = *account_id](const quillpost_store::Store& store) {
      return quillpost_store::load_account_settings(store, id.value());
    };
    QP_CO_LET(auto stored, run_storage_task(core, read));
    settings = std::move(stored);
  } else {
    settings.kind = model::AccountKind::MicrosoftGraph;
    settings.email = profile->email;
    settings.display_name = profile->email;
    settings.colour = "#0865b9";
    settings.sync_window = model::SyncWindow::all();
  }

  // The connection check, with a provider that holds nothing but the new access token.
  auto shared_settings = std::make_shared<const AccountSettings>(settings);
  TokenProviderContext check_context;
  // This source cannot refresh, so the check stands or falls with the token just issued and does
  // not touch the keychain, which has no entry for a new account yet.
  check_context.tokens = std::make_shared<FixedTokenSource>(token.access_token);
  check_context.user_id = profile->user_id;
  check_context.full_access = parts.full_access;
  auto checker = QP_CO_TRY(core.providers().create_token_provider(
      shared_settings, model::AccountKind::MicrosoftGraph, std::move(check_context)));
  auto probe = co_await checker->connect(quillpost_contracts::support::Credentials::none(), settings);
  if (!probe) co_return std::unexpected(provider_error_to_core(probe.error()));

  // parse_token_response lets a missing refresh token pass, which suits a refresh but not a
  // sign-in: the account would have nothing to renew its access with.
  if (!token.refresh_token) co_return std::unexpected(sign_in_again());
  // Version 1 is the one access_token accepts; raising it here alone would make each new grant
  // unusable at its first refresh.
  const Grant grant{.version = 1,
                    .client = client_id,
                    .user = profile->user_id,
                    .email = profile->email,
                    .refresh = *token.refresh_token};

  // Keychain first, then the account; a refused account puts the entry back as it was.
  const std::string key =
      microsoft_credential_key(quillpost_core::accounts::profile_key(services.store), client_id, grant.user);
  const CoreServices* shared = &services;
  auto store_job = [&]() -> std::expected<model::Account, CoreError> {
    // The earlier entry is read first because the next step overwrites it. On a reconnection it is
    // the account's working grant.
    auto before = QP_TRY(shared->credentials->read_secret(key));
    QP_CHECK(shared->credentials->store_secret(key, encode_grant(grant)));
    auto added = quillpost_store::accounts::add_microsoft_account(shared->store, settings, grant.user,
                                                                  client_id, key, account_id);
    if (!added) {
      // An earlier entry is written back, and a new one is removed. If that fails too, its error
      // is reported in place of the store's, because the keychain is then not as it was.
      auto undone =
          before ? shared->credentials->store_secret(key, *before) : shared->credentials->remove_secret(key);
      if (!undone) return std::unexpected(undone.error());
      return std::unexpected(storage_error_to_core(added.error()));
    }
    // Follows the adding of the account, whose id it needs, and stores what the connection check
    // learned about capabilities and identities.
    if (auto recorded = quillpost_store::record_account_connected(shared->store, added->id,
                                                                  probe->capabilities, probe->identities);
        !recorded)
      return std::unexpected(storage_error_to_core(recorded.error()));
    return std::move(*added);
  };
  // Keychain and store calls block, so the whole sequence is one job on the pool. It refers to
  // locals of this coroutine, which stay alive because the coroutine waits for it.
  QP_CO_LET(auto account, run_blocking_task(core.blocking_pool(),
                                            "Microsoft sign-in returned an invalid response", store_job));
  // Released as soon as the account is saved, so the reconnect or sync request below does not keep
  // another sign-in out.
  gate.reset();

  // A read-only sign-in ends with the saved account; neither a reconnect nor a sync is requested
  // for it.
  if (!parts.full_access) co_return std::move(account);
  if (account_id) {
    QP_CO_AWAIT_CHECK(reconnect_account(core, *account_id));
  } else {
    QP_CO_AWAIT_CHECK(request_sync(core, account.id));
  }
  co_return std::move(account);
}

// Reads the store and the settings but sends nothing and leaves the keychain alone, so a missing
// or outdated grant shows up at the first access_token call.
std::expected<std::shared_ptr<provider::AccessTokenSource>, CoreError> microsoft_token_source(
    const CoreServices& services, const std::shared_ptr<const MicrosoftAccounts>& microsoft_settings,
    LocalId account) {
  if (!microsoft_settings) return std::unexpected(sign_in_again());
  const MicrosoftAccounts& accounts = *microsoft_settings;
  const auto& parts = accounts.parts();
  auto identity = quillpost_store::accounts::load_microsoft_identity(services.store, account);
  if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
  // Without a profile reader a refresh could not prove whose token it got, so no source is made at
  // all.
  if (!*identity || !parts.profile) return std::unexpected(sign_in_again());
  // A grant of another registration (the other access mode, or another build's) cannot be refreshed here.
  const auto client_id = microsoft_client_id(accounts);
  if (!client_id || (*identity)->client_id != *client_id) return std::unexpected(sign_in_again());
  // The registration in the identity equals the current one by now, so the key names the entry
  // written at sign-in. The client may be null here; the source then builds its own on first use.
  return std::make_shared<MicrosoftTokenSource>(MicrosoftTokenSource::Parts{
      .user_id = (*identity)->user_id,
      .client_id = (*identity)->client_id,
      .credential_key = microsoft_credential_key(quillpost_core::accounts::profile_key(services.store),
                                                 (*identity)->client_id, (*identity)->user_id),
      .credentials = services.credentials,
      .shared = accounts.token_state(),
      .full_access = parts.full_access,
      .endpoints = parts.endpoints.token_endpoint,
      .http = parts.http,
      .profile = parts.profile,
      .blocking_pool = services.blocking_pool,
      .clock = parts.clock,
  });
}

asio::awaitable<std::expected<void, CoreError>> forget_microsoft_grant(
    CoreServices services, std::shared_ptr<const MicrosoftAccounts> /*sign_in*/, LocalId account) {
  // Points at the by-value parameter, which lives in the coroutine's frame and so outlasts the job
  // awaited below.
  const CoreServices* shared = &services;
  // One storage task: the identity, and the removal of its grant entry; it answers the entry's name.
  auto remove = [shared, account]() -> std::expected<std::optional<std::string>, CoreError> {
    auto identity = quillpost_store::accounts::load_microsoft_identity(shared->store, account);
    if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
    // An account without a Microsoft identity has no grant entry, and forgetting it succeeds
    // without touching the keychain.
    if (!*identity) return std::optional<std::string>{};
    // The name is derived from the stored identity, so this must run while the account is still in
    // the store; afterwards the entry could no longer be found.
    std::string key = microsoft_credential_key(quillpost_core::accounts::profile_key(shared->store),
                                               (*identity)->client_id, (*identity)->user_id);
    QP_CHECK(shared->credentials->remove_secret(key));
    return std::optional<std::string>{std::move(key)};
  };
  constexpr std::string_view kStopped = "Microsoft sign-in returned an invalid response";
  // A failed read or removal is returned to the caller, so success means that the keychain
  // accepted the removal or there was no identity. The name itself is not needed here.
  QP_CO_LET(auto removed, run_blocking_task(*services.blocking_pool, kStopped, remove));
  (void)removed;
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::microsoft
