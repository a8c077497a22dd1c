/*
 * Links a mail account to its Drive server and keeps that link. Sign-in runs in two halves:
 * start_drive_sign_in stores a pending entry and opens the browser, and complete_drive_sign_in
 * matches the callback against it, trades the code for a mail token and that token for a Drive
 * token. The lasting grant goes to the keychain, the short-lived Drive token to the sessions in
 * DriveState. Three locks there guard the pending sign-in, the last errors and the sessions, while
 * storage, keychain and browser work runs on worker tasks. Changing the address or unlinking drops
 * the session, and link_status reports the result.
 */
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "drive_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/drive/drive_protocol.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/configuration_settings.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/desktop_launch.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "sign_in/loopback.hpp"
#include "sign_in/text.hpp"

namespace quillpost_core::drive {

namespace json = quillpost_contracts::json;
namespace model = quillpost_contracts::model;
namespace http = quillpost_net::http;
using quillpost_contracts::support::AccountSettings;
using quillpost_store::Store;

namespace {

constexpr std::string_view kKeychainStopped = "Keychain worker stopped";
constexpr std::string_view kBrowserStopped = "Browser worker stopped";

// The wire forms of the two sign-in answers.
struct TokenWire {
  std::string access_token;
  // Optional at this level, as an answer may leave it out; finish_sign_in is the one to insist on
  // it.
  std::optional<std::string> refresh_token;
  friend constexpr auto describe(std::type_identity<TokenWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<TokenWire>({"TokenResponse", kDriveModule},
                                r::field("access_token", &TokenWire::access_token),
                                r::field("refresh_token", &TokenWire::refresh_token));
  }
};
struct ExchangeUserWire {
  std::string email;
  friend constexpr auto describe(std::type_identity<ExchangeUserWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<ExchangeUserWire>({"ExchangeUser", kDriveModule},
                                       r::field("email", &ExchangeUserWire::email));
  }
};
struct ExchangeWire {
  std::string token;
  quillpost_contracts::DateTime expires_at;
  ExchangeUserWire user;
  friend constexpr auto describe(std::type_identity<ExchangeWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<ExchangeWire>(
        {"ExchangeResponse", kDriveModule}, r::field("token", &ExchangeWire::token),
        r::field("expires_at", &ExchangeWire::expires_at), r::field("user", &ExchangeWire::user));
  }
};
// The JSON text kept as the keychain secret. Renaming a field here would make grants already saved
// unreadable to decode_grant, which load_drive_grant reports as an invalid sign-in.
struct GrantWire {
  std::uint8_t version = 1;
  std::string email;
  std::string refresh_token;
  friend constexpr auto describe(std::type_identity<GrantWire>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<GrantWire>({"Grant", kDriveModule}, r::field("version", &GrantWire::version),
                                r::field("email", &GrantWire::email),
                                r::field("refresh_token", &GrantWire::refresh_token));
  }
};

CoreError untrusted_error() { return protocol_error("This Drive address is not trusted"); }

CoreError not_a_drive_account() {
  return provider_error_to_core(
      quillpost_contracts::provider::ProviderError::unsupported("Corvane Drive requires a Corvane account"));
}

// One setting per account: account 7 uses "internal.drive.url.7". Reading and writing both build
// the key here, so they cannot drift apart.
std::string setting_key(LocalId account) { return "internal.drive.url." + std::to_string(account.value()); }

// The steady clock is used so that a change of the system time neither prolongs nor ends a pending
// sign-in. The caller must hold pending_mutex, as the entry belongs to shared state.
bool is_linking(const PendingSignIn& pending, LocalId account) {
  return pending.account_id == account &&
         std::chrono::steady_clock::now() - pending.started < kSignInLifetime;
}

// POST of a body whose answer is a JSON record; the refusal table for every non-2xx status.
template <class T>
boost::asio::awaitable<std::expected<T, CoreError>> post_for_record(std::shared_ptr<http::HttpClient> client,
                                                                    http::HttpRequest request,
                                                                    CoreError unreachable,
                                                                    std::string_view unreadable) {
  QP_CO_LET(auto answer, read_drive_response(std::move(client), std::move(request), kMaxDriveJsonBytes,
                                             std::move(unreachable)));
  // A redirect such as 302 counts as a refusal too. The status goes to map_drive_error together
  // with the body, which may say more about the cause.
  if (answer.status < 200 || answer.status > 299)
    co_return std::unexpected(map_drive_error(static_cast<std::uint16_t>(answer.status), answer.body));
  co_return read_drive_answer<T>(answer.body, unreadable);
}

// An empty failure clears the account's entry, so a successful sign-in also wipes the message of
// an earlier one. link_status shows what is kept here.
void remember_failure(DriveState& state, LocalId account, const std::optional<CoreError>& failure) {
  std::lock_guard lock(state.errors_mutex);
  if (failure) {
    state.last_errors[account.value()] = failure->message;
  } else {
    state.last_errors.erase(account.value());
  }
}

// Steps of a completion after the pending sign-in was taken.
boost::asio::awaitable<std::expected<void, CoreError>> finish_sign_in(
    Core core, DriveState* state, std::map<std::string, std::string> params, PendingSignIn pending) {
  const DriveConfig& config = state->config();
  auto code = params.find("code");
  // A callback without a usable code is treated as the user's cancellation. An empty code and one
  // of 4096 bytes or more are refused before any request.
  if (code == params.end() || code->second.empty() || code->second.size() > 4095)
    co_return std::unexpected(protocol_error("Drive sign-in was cancelled"));
  auto executor = co_await boost::asio::this_coro::executor;
  auto mail_client = QP_CO_TRY(drive_http_client(executor, config));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("grant_type", "authorization_code");
  pairs.emplace_back("client_id", kClientId);
  // Must be the same address that start_drive_sign_in sent, since an OAuth server compares the two
  // when it redeems the code.
  pairs.emplace_back("redirect_uri", config.redirect_uri());
  pairs.emplace_back("code", code->second);
  // The secret whose challenge went out with the browser address. It proves that the program
  // redeeming the code is the one that began the sign-in.
  pairs.emplace_back("code_verifier", pending.verifier);
  QP_CO_LET(auto tokens, request_mail_token(mail_client, config, std::move(pairs)));
  // Without a refresh token there would be nothing lasting to save in the grant, so the link is
  // refused before the Drive server is contacted.
  if (!tokens.refresh_token)
    co_return std::unexpected(protocol_error("Mail server did not provide a refresh token"));
  // Loaded after the wait for the mail server, so the comparison below uses the account's settings
  // as they are now.
  QP_CO_LET(auto settings, require_drive_account(core, pending.account_id));
  auto drive_client = QP_CO_TRY(drive_http_client(executor, config));
  QP_CO_LET(auto address, resolve_drive_url(core, pending.account_id));
  QP_CO_LET(auto exchange, exchange_drive_token(drive_client, config, address, tokens.access_token));
  // The browser may have been signed in as someone else. Comparing the address without regard to
  // ASCII case keeps that person's drive from being tied to this account; nothing has been saved
  // up to this point.
  if (!sign_in::ascii_iequals(exchange.email, settings.email))
    co_return std::unexpected(protocol_error("Drive sign-in belongs to another email account"));
  // The grant holds the mail server's refresh token, not the Drive token, which expires and is
  // kept in memory only.
  const Grant grant{1, exchange.email, std::move(*tokens.refresh_token)};
  QP_CO_AWAIT_CHECK(save_drive_grant(core, pending.account_id, grant));
  {
    // The sessions have a lock that is awaited, unlike the plain mutexes of the other two. It can
    // fail to be granted, hence the check before the map is touched.
    auto guard = co_await state->sessions_lock.lock();
    if (!guard) co_return std::unexpected(protocol_error("Drive sign-in unavailable"));
    state->sessions[pending.account_id.value()] = DriveToken{exchange.token, exchange.expires_at};
  }
  // Jobs that paused for an error can go on once a token is in place, so this comes last. An error
  // from restarting them becomes the result of the sign-in.
  co_return co_await restart_paused_drive_jobs(core, pending.account_id);
}

}  // namespace

const DriveServices* drive_services(const CoreServices& services) {
  return accounts::services_as<DriveServices>(services, model::AccountKind::Corvane);
}

// The services object shares ownership of the state. The plain pointer from drive_state stays
// valid as long as those services do.
std::shared_ptr<const accounts::AccountServices> drive_account_services(std::shared_ptr<DriveState> state) {
  return std::make_shared<const DriveServices>(std::move(state));
}

std::expected<DriveState*, CoreError> drive_state(const Core& core) {
  const DriveServices* services = drive_services(core.services());
  if (services == nullptr) return std::unexpected(not_a_drive_account());
  return &services->state();
}

CoreError too_large_error() { return protocol_error("Drive response is too large"); }

// Confirms that the account's settings can be loaded and that its kind offers a file drive. The
// settings are returned so that a caller who needs them is spared a second load.
boost::asio::awaitable<std::expected<AccountSettings, CoreError>> require_drive_account(Core core,
                                                                                        LocalId account) {
  const std::int64_t id = account.value();
  auto load = [id](const Store& store) { return quillpost_store::load_account_settings(store, id); };
  QP_CO_LET(auto settings, run_storage_task(core, load));
  if (!accounts::services_of(core.services(), settings.kind).links_file_drive())
    co_return std::unexpected(not_a_drive_account());
  co_return settings;
}

boost::asio::awaitable<std::expected<std::string, CoreError>> resolve_drive_url(Core core, LocalId account) {
  QP_CO_LET(auto settings, require_drive_account(core, account));
  const DriveState* state = QP_CO_TRY(drive_state(core));
  const std::string key = setting_key(account);
  const Store* store = &core.store();
  // The captured references stay valid because the coroutine frame, which owns key and core, is
  // suspended until the task has answered.
  auto read = [store, &key] {
    const Store copy = *store;
    return read_text_setting(copy, key);
  };
  QP_CO_LET(auto stored, run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, read));
  std::string chosen;
  // The first source that exists wins: the address saved by set_drive_url, then the account's
  // "drive_url" endpoint, then the configured default. An invalid saved address is an error and
  // does not fall through to the next source.
  if (stored) {
    chosen = std::move(*stored);
  } else if (const std::string* endpoint = settings.endpoint("drive_url")) {
    chosen = *endpoint;
  } else {
    chosen = state->config().service_url;
  }
  co_return validate_drive_url(chosen);
}

// Put together from the settings, the keychain and memory. linked_as therefore says that a grant
// is saved, not that the server still accepts it.
boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> link_status(Core core, LocalId account) {
  QP_CO_LET(auto url, resolve_drive_url(core, account));
  QP_CO_LET(auto grant, load_drive_grant(core, account));
  DriveLinkStatus status{std::move(url), std::nullopt, false, std::nullopt};
  if (grant) status.linked_as = grant->email;
  DriveState* state = QP_CO_TRY(drive_state(core));
  {
    // Each mutex is held for its own short block, with no co_await inside. A std::mutex must be
    // released by the thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(state->pending_mutex);
    status.linking = state->pending && is_linking(*state->pending, account);
  }
  {
    std::lock_guard lock(state->errors_mutex);
    if (auto found = state->last_errors.find(account.value()); found != state->last_errors.end())
      status.error = found->second;
  }
  co_return status;
}

boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> set_drive_url(Core core, LocalId account,
                                                                                std::string address) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  DriveState* state = QP_CO_TRY(drive_state(core));
  auto normal = QP_CO_TRY(validate_drive_url(address));
  const std::string key = setting_key(account);
  // Settings hold JSON text, so the address is stored as a quoted JSON string. The normalised form
  // is saved, not what was typed.
  const std::string value = json::to_json_text(normal);
  auto write = [&key, &value](const Store& store) -> std::expected<void, quillpost_store::StoreError> {
    auto writer = QP_TRY(quillpost_store::writer_connection(store));
    return quillpost_store::put_setting(writer.db(), key, value);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, write));
  {
    auto guard = co_await state->sessions_lock.lock();
    if (!guard) co_return std::unexpected(protocol_error("Drive sign-in unavailable"));
    // The token was issued for the former address, so it is dropped after the new one is stored.
    // The grant in the keychain stays.
    state->sessions.erase(account.value());
  }
  co_return co_await link_status(core, account);
}

boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> start_drive_sign_in(Core core,
                                                                                      LocalId account) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  DriveState& state = *QP_CO_TRY(drive_state(core));
  const DriveConfig& config = state.config();
  // Two separate secrets: the verifier stays here until the code is redeemed, while the nonce
  // travels through the browser and must come back unchanged as "state".
  const std::string verifier = sign_in::random_token(32);
  const std::string nonce = sign_in::random_token(16);
  // Parsed just to find a malformed issuer early, before a pending sign-in is stored; the address
  // itself is put together as text below.
  auto issuer = quillpost_net::url::parse(config.mail_issuer + "/login");
  if (!issuer) co_return std::unexpected(protocol_error("Invalid mail issuer"));
  quillpost_net::form::Pairs query;
  query.emplace_back("response_type", "code");
  query.emplace_back("client_id", kClientId);
  query.emplace_back("redirect_uri", config.redirect_uri());
  query.emplace_back("scope", kSignInScope);
  query.emplace_back("state", nonce);
  query.emplace_back("code_challenge", sign_in::pkce_challenge(verifier));
  query.emplace_back("code_challenge_method", "S256");
  const std::string address = config.mail_issuer + "/login?" + quillpost_net::form::encode(query);
  {
    std::lock_guard lock(state.pending_mutex);
    // Stored before the browser opens, because the callback could arrive before the opener
    // returns. There is a single slot for all accounts, so a new start replaces an unfinished one,
    // whichever account it was for.
    state.pending = PendingSignIn{nonce, verifier, std::chrono::steady_clock::now(), account};
  }
  {
    std::lock_guard lock(state.errors_mutex);
    // The message of an earlier attempt would otherwise show beside the new one.
    state.last_errors.erase(account.value());
  }
  const DriveConfig* settings = &config;
  // The outer result is the blocking task's own (a task that does not complete keeps the pending sign-in),
  // the inner one the opener's.
  auto open = [settings, &address]() -> std::expected<std::expected<void, CoreError>, CoreError> {
    return std::expected<std::expected<void, CoreError>, CoreError>(std::in_place,
                                                                    open_in_browser(*settings, address));
  };
  QP_CO_LET(auto opened, run_blocking_task(core.blocking_pool(), kBrowserStopped, open));
  if (!opened) {
    // The slot is emptied whatever it holds by then, a sign-in another start stored meanwhile included:
    // its callback is refused and that start is made again.
    std::lock_guard lock(state.pending_mutex);
    state.pending.reset();
    co_return std::unexpected(opened.error());
  }
  co_return co_await link_status(core, account);
}

// The link names no account; the account comes from the pending entry. Refusals before that entry
// is taken are returned to the caller but not remembered, as no account is known to have failed.
boost::asio::awaitable<std::expected<void, CoreError>> complete_drive_sign_in(Core core, std::string link) {
  const std::expected<DriveState*, CoreError> found = drive_state(core);
  if (!found) co_return std::unexpected(protocol_error("Drive sign-in was not started"));
  DriveState& state = **found;
  auto params = QP_CO_TRY(parse_drive_callback(state.config(), link));
  PendingSignIn pending;
  {
    std::lock_guard lock(state.pending_mutex);
    if (!state.pending) co_return std::unexpected(protocol_error("Drive sign-in was not started"));
    auto given = params.find("state");
    const bool fresh = std::chrono::steady_clock::now() - state.pending->started <= kSignInLifetime;
    // A refused callback leaves the entry in place, so a stray link with a wrong state cannot
    // cancel the sign-in that the user is still completing.
    if (!fresh || given == params.end() || given->second != state.pending->state)
      co_return std::unexpected(protocol_error("Drive sign-in expired or did not match"));
    // Taken out under the lock and before the network steps. A second delivery of the same link
    // finds the slot empty and cannot redeem the code twice.
    pending = std::move(*state.pending);
    state.pending.reset();
  }
  // Copied first, since pending is moved into the next call and the account is still needed to
  // record the outcome.
  const LocalId account = pending.account_id;
  auto finished = co_await finish_sign_in(core, &state, params, std::move(pending));
  std::optional<CoreError> failure;
  if (!finished) failure = finished.error();
  remember_failure(state, account, failure);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<DriveLinkStatus, CoreError>> unlink_drive(Core core, LocalId account) {
  QP_CO_AWAIT_CHECK(require_drive_account(core, account));
  DriveState& state = *QP_CO_TRY(drive_state(core));
  {
    std::lock_guard lock(state.pending_mutex);
    // Dropped before the secret is removed, so that a callback arriving later cannot link the
    // account again. A sign-in waiting for another account is left alone.
    if (state.pending && state.pending->account_id == account) state.pending.reset();
  }
  const std::string entry = account_removal::drive_credential_key(core.store(), account);
  auto* keychain = core.services().credentials.get();
  auto remove = [keychain, &entry]() { return keychain->remove_secret(entry); };
  // If the keychain refuses, the function ends here with that error and the session is kept.
  QP_CO_AWAIT_CHECK(run_blocking_task(core.blocking_pool(), kKeychainStopped, remove));
  {
    auto guard = co_await state.sessions_lock.lock();
    if (!guard) co_return std::unexpected(protocol_error("Drive sign-in unavailable"));
    state.sessions.erase(account.value());
  }
  co_return co_await link_status(core, account);
}

std::string encode_grant(const Grant& grant) {
  return json::to_json_text(GrantWire{grant.version, grant.email, grant.refresh_token});
}

std::optional<Grant> decode_grant(std::string_view text) {
  auto wire = json::read_json<GrantWire>(text);
  if (!wire) return std::nullopt;
  return Grant{wire->version, std::move(wire->email), std::move(wire->refresh_token)};
}

boost::asio::awaitable<std::expected<void, CoreError>> save_drive_grant(Core core, LocalId account,
                                                                        Grant grant) {
  const std::string entry = account_removal::drive_credential_key(core.store(), account);
  const std::string secret = encode_grant(grant);
  auto* keychain = core.services().credentials.get();
  auto store = [keychain, &entry, &secret]() { return keychain->store_secret(entry, secret); };
  co_return co_await run_blocking_task(core.blocking_pool(), kKeychainStopped, store);
}

// Three outcomes: no secret gives an empty optional, which means not linked; a readable secret
// gives the grant; a secret that does not decode is an error, so damage is not mistaken for an
// unlinked account.
boost::asio::awaitable<std::expected<std::optional<Grant>, CoreError>> load_drive_grant(Core core,
                                                                                        LocalId account) {
  const std::string entry = account_removal::drive_credential_key(core.store(), account);
  auto* keychain = core.services().credentials.get();
  auto read = [keychain, &entry]() { return keychain->read_secret(entry); };
  QP_CO_LET(auto secret, run_blocking_task(core.blocking_pool(), kKeychainStopped, read));
  if (!secret) co_return std::optional<Grant>{};
  auto grant = decode_grant(*secret);
  if (!grant) co_return std::unexpected(protocol_error("Saved Drive sign-in is invalid"));
  co_return std::optional<Grant>(std::move(*grant));
}

std::expected<std::map<std::string, std::string>, CoreError> parse_drive_callback(const DriveConfig& config,
                                                                                  std::string_view link) {
  const CoreError invalid = protocol_error("Invalid Drive sign-in callback");
  auto url = quillpost_net::url::parse(link);
  if (!url || url->scheme != sign_in::ascii_lower(config.app_scheme) || url->host || url->path != "/oauth" ||
      url->fragment)
    return std::unexpected(invalid);
  std::map<std::string, std::string> params;
  if (url->query) {
    for (auto& [name, value] : quillpost_net::form::decode(*url->query)) {
      // A repeated name is refused rather than settled by order, so there is no doubt about which
      // "code" or "state" counts. A link without a query gives an empty map, which
      // complete_drive_sign_in then rejects for its missing state.
      if (!params.emplace(std::move(name), std::move(value)).second) return std::unexpected(invalid);
    }
  }
  return params;
}

std::expected<std::shared_ptr<http::HttpClient>, CoreError> drive_http_client(
    boost::asio::any_io_executor executor, const DriveConfig& config) {
  // Starts from a copy of the configured options and sets these three over it, whatever the
  // configuration says.
  http::HttpClientOptions options = config.http;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(90);
  // Sized for the largest file download. JSON answers get their smaller limit per request, in
  // post_for_record.
  options.max_body_bytes = kMaxDriveFileBytes;
  auto client = http::HttpClient::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected(core_error("Network", "Drive connection could not be started", true));
  return std::move(*client);
}

// The pairs are sent as given, so the caller decides which kind of grant is asked for.
boost::asio::awaitable<std::expected<TokenResponse, CoreError>> request_mail_token(
    std::shared_ptr<http::HttpClient> client, DriveConfig config,
    std::vector<std::pair<std::string, std::string>> pairs) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = config.mail_issuer + "/auth/token";
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = quillpost_net::form::encode(pairs);
  CoreError unreachable = core_error("Network", "Mail sign-in server is unreachable", true);
  QP_CO_LET(auto wire, post_for_record<TokenWire>(client, std::move(request), std::move(unreachable),
                                                  "Invalid mail sign-in response"));
  co_return TokenResponse{std::move(wire.access_token), std::move(wire.refresh_token)};
}

boost::asio::awaitable<std::expected<ExchangeResponse, CoreError>> exchange_drive_token(
    std::shared_ptr<http::HttpClient> client, DriveConfig config, std::string drive_url,
    std::string mail_token) {
  auto url = QP_CO_TRY(drive_api_url(drive_url, "/auth/exchange"));
  // The mail access token goes only to a drive server of the trusted hosts: a stored, discovered or typed
  // address elsewhere would hand the user's mail sign-in to that server.
  if (!trusted_drive_address(config, url)) co_return std::unexpected(untrusted_error());
  model::JsonValue::Object body;
  body.emplace("client", "quillpost");
  body.emplace("device_name", "Quillpost");
  body.emplace("issuer", config.mail_issuer);
  body.emplace("platform", "linux");
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("Authorization", "Bearer " + mail_token, true);
  request.headers.add("Content-Type", "application/json");
  request.body = json::to_json_text(model::JsonValue(std::move(body)));
  CoreError unreachable = core_error("Network", "Drive is unreachable", true);
  QP_CO_LET(auto wire, post_for_record<ExchangeWire>(client, std::move(request), std::move(unreachable),
                                                     "Invalid Drive sign-in response"));
  co_return ExchangeResponse{std::move(wire.token), wire.expires_at, std::move(wire.user.email)};
}

// A host matches when it equals a listed entry or is a subdomain of one. For the entry
// "example.org", "drive.example.org" passes because the character before the suffix, at 17 - 11 -
// 1 = 5, is a dot; "badexample.org" has "d" at 14 - 11 - 1 = 2 and fails. Only the entry is
// lower-cased here, so the host is compared as the parser returns it.
bool trusted_drive_address(const DriveConfig& config, std::string_view drive_url) {
  auto url = quillpost_net::url::parse(drive_url);
  if (!url || !url->host) return false;
  const std::string& host = *url->host;
  return std::any_of(config.trusted_hosts.begin(), config.trusted_hosts.end(),
                     [&host](const std::string& trusted) {
                       const std::string entry = sign_in::ascii_lower(trusted);
                       return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                                host[host.size() - entry.size() - 1] == '.');
                     });
}

std::expected<std::string, CoreError> item_open_url(std::string_view drive_url, std::string_view id) {
  // The id becomes part of the path, so it is validated before anything is built from it.
  QP_CHECK(validate_item_id(id));
  auto address = QP_TRY(validate_drive_url(drive_url));
  auto url = quillpost_net::url::parse(address);
  if (!url) return std::unexpected(protocol_error("Invalid Drive URL"));
  // Replaces the path of the drive address instead of adding to it: for the id "abc" the result
  // has the path "/app/open/abc" on the same host.
  url->path = "/app/open/" + std::string(id);
  return url->href();
}

// Waits for the opener to finish and so blocks its thread. Both callers run it through
// run_blocking_task to keep the coroutine's executor free.
std::expected<void, CoreError> open_in_browser(const DriveConfig& config, std::string_view url) {
  if (run_and_wait(config.opener, url) != LaunchOutcome::Success)
    return std::unexpected(protocol_error("Could not open Drive sign-in"));
  return {};
}

boost::asio::awaitable<std::expected<void, CoreError>> open_drive_item(Core core, LocalId account,
                                                                       std::string node) {
  QP_CO_LET(auto address, resolve_drive_url(core, account));
  auto url = QP_CO_TRY(item_open_url(address, node));
  // Points into the state owned by the core's services. The core held in this frame is what the
  // waiting task relies on.
  const DriveConfig* config = &QP_CO_TRY(drive_state(core))->config();
  auto open = [config, &url]() { return open_in_browser(*config, url); };
  auto opened = co_await run_blocking_task(core.blocking_pool(), kBrowserStopped, open);
  // Replaces whatever went wrong, because the text from open_in_browser speaks of a sign-in, which
  // would mislead someone who was opening an item.
  if (!opened) co_return std::unexpected(protocol_error("Could not open Drive"));
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::drive
