/*
 * Carries out adding, reconnecting and widening Google accounts by joining the OAuth client, the
 * account store and the sync requests. The coroutines read the registered Gmail services from
 * Core, send store work through run_storage_task and the browser launch through run_blocking_task,
 * and return the first failure as a CoreError. google_sign_in and authorize_deletion take the same
 * gate, so one browser sign-in runs at a time. In google_sign_in the identity check runs before
 * the grant is written, the account record follows, and sync starts last. The migration functions
 * build a second OAuth client with its own registration and read-only scopes, then swap it into
 * the service registry.
 */
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "sign_in/text.hpp"

#include <algorithm>

#include "quillpost_core/object/account_setup/settings_validation.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/sign_in/google_oauth/sign_in.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::google_accounts {

namespace asio = boost::asio;
namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
using google_oauth::GoogleIdentity;
using quillpost_contracts::identity::LocalId;

namespace {

// Both flows that take the gate answer with this: a second attempt is refused at once and does not
// queue behind the open one.
constexpr std::string_view kAlreadyOpen = "Google sign-in is already open. Complete it in your browser.";

CoreError not_configured() {
  return provider_error_to_core(
      provider::ProviderError::unsupported("Google sign-in is not configured in this build"));
}
CoreError sign_in_required() {
  return provider_error_to_core(provider::ProviderError::auth(provider::AuthError::SignInRequired));
}

using sign_in::ascii_iequals;

// Accepts '#' and six hex digits in either case: "#1a2B3c" passes, while "#fff" fails on its
// length of 4. The size test comes first, so an empty string never reaches colour[0].
bool valid_colour(std::string_view colour) {
  return colour.size() == 7 && colour[0] == '#' && std::all_of(colour.begin() + 1, colour.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Strips the six ASCII blanks from both ends and leaves those inside alone. Text made only of
// blanks comes back empty, which google_sign_in relies on to fall back to the email address.
std::string trimmed(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The lambda is a named local, so it stays in the coroutine frame until the awaited storage task
// has finished.
asio::awaitable<std::expected<quillpost_contracts::support::AccountSettings, CoreError>> account_settings(
    Core core, LocalId id) {
  auto read = [id](const quillpost_store::Store& store) {
    return quillpost_store::load_account_settings(store, id.value());
  };
  auto settings = co_await run_storage_task(core, read);
  co_return settings;
}

// Two layers of result: the outer error is a failed read, while an empty optional is a successful
// read of an account with no stored Google identity. Callers have to test both before
// dereferencing.
asio::awaitable<std::expected<std::optional<quillpost_store::GoogleIdentity>, CoreError>> stored_identity(
    Core core, LocalId id) {
  auto read = [id](const quillpost_store::Store& store) {
    return quillpost_store::load_google_identity(store, id);
  };
  auto identity = co_await run_storage_task(core, read);
  co_return identity;
}

// Opens the authorization address and waits for the sign-in to complete.
asio::awaitable<std::expected<GoogleIdentity, CoreError>> run_browser_sign_in(
    Core core, google_oauth::PendingGoogleSignIn pending) {
  // The lambda below holds a reference to this copy, which lives in the coroutine frame for as
  // long as the blocking task is awaited.
  const std::string address = pending.authorization_url;
  auto open = [&address]() { return google_oauth::open_in_browser(address); };
  // Starting a browser can block, so it runs on the blocking pool. If it fails, the function
  // returns before it begins waiting for a sign-in that nobody could complete.
  auto opened = co_await run_blocking_task(core.blocking_pool(), "Browser worker stopped", open);
  if (!opened) co_return std::unexpected(opened.error());
  auto identity = co_await google_oauth::await_google_sign_in(std::move(pending));
  co_return identity;
}

// The check before a Google grant is written: a sign-in for an existing account must return that account,
// and a new sign-in must not be a Google account the store already has.
asio::awaitable<std::expected<void, CoreError>> check_signed_in_identity(
    Core core, std::optional<std::string> account_email, GoogleIdentity who) {
  if (account_email) {
    if (!ascii_iequals(*account_email, who.email))
      co_return std::unexpected(protocol_error(
          "Google signed in to a different account. Choose the existing account's email address."));
    co_return std::expected<void, CoreError>{};
  }
  const std::string email = who.email;
  auto check = [&email](const quillpost_store::Store& store) {
    return quillpost_store::gmail_account_exists(store, email);
  };
  auto taken = co_await run_storage_task(core, check);
  if (!taken) co_return std::unexpected(taken.error());
  // The expected holds a bool, so the failed read is handled first and the dereference here asks
  // whether the account exists.
  if (*taken)
    co_return std::unexpected(storage_error_to_core(quillpost_store::StoreError::conflict(
        "This Google account is already added. Sign in to the existing account.")));
  co_return std::expected<void, CoreError>{};
}

}  // namespace

// The result is a borrowed pointer and may be null; the callers in this namespace report null as
// Google sign-in not being configured, except use_migration_sign_in, which does its own lookup.
const GmailServices* gmail_services(const CoreServices& services) {
  return accounts::services_as<GmailServices>(services, model::AccountKind::Gmail);
}

// With an id this reconnects that account; without one it adds a new account from the display
// name, colour and sync window. The stages run in a fixed order: local checks, the gate, the
// stored identity, the browser, the account record, then sync.
asio::awaitable<std::expected<model::Account, CoreError>> google_sign_in(
    Core core, std::optional<LocalId> id, std::string display_name, std::string colour,
    model::SyncWindow sync_window, std::optional<std::string> login_hint,
    std::optional<model::AccountProfileSelection> profiles) {
  if (id && profiles)
    co_return std::unexpected(protocol_error("Profile selection is only available when adding an account"));
  // The selection is checked before the browser opens: a refused one must not leave a grant in the keychain
  // for an account that was never added.
  if (profiles) {
    const model::AccountProfileSelection selection = *profiles;
    auto check = [&selection](const quillpost_store::Store& store) {
      return quillpost_store::accounts::check_profile_selection(store, selection);
    };
    auto checked = co_await run_storage_task(core, check);
    if (!checked) co_return std::unexpected(checked.error());
  }
  const GmailServices* gmail = gmail_services(core.services());
  if (gmail == nullptr) co_return std::unexpected(not_configured());
  // The gate is kept in a local until the coroutine returns, so it covers the whole time the
  // browser is open and the record being written, not just this check.
  auto gate = gmail->sign_in_lock(core.services())->try_lock();
  if (!gate) co_return std::unexpected(protocol_error(kAlreadyOpen));
  auto oauth = gmail->sign_in().google();
  if (!oauth) co_return std::unexpected(not_configured());

  std::optional<quillpost_contracts::support::AccountSettings> existing;
  std::optional<GoogleIdentity> expected;
  // Starts from the client's configured scopes; a reconnect may replace them below with the wider
  // deletion list.
  std::vector<std::string> scopes = oauth->scopes();
  if (id) {
    auto settings = co_await account_settings(core, *id);
    if (!settings) co_return std::unexpected(settings.error());
    if (settings->kind != model::AccountKind::Gmail)
      co_return std::unexpected(protocol_error("Choose a Google account"));
    existing = std::move(*settings);
    auto identity = co_await stored_identity(core, *id);
    if (!identity) co_return std::unexpected(identity.error());
    // An account without a stored identity leaves expected empty. The sign-in is then tied to the
    // account by the email comparison in before_store.
    if (*identity) {
      expected = GoogleIdentity{(*identity)->subject, (*identity)->email};
      // If the present grant already allows permanent deletion, the same wide list is requested
      // again. Asking for the ordinary scopes here would make reconnecting request less than the
      // account already has.
      auto wide = co_await google_oauth::has_deletion_permission(oauth, *expected);
      if (!wide) co_return std::unexpected(wide.error());
      if (*wide) scopes = google_oauth::google_deletion_scopes();
    }
  }

  auto pending = co_await google_oauth::start_google_sign_in(expected, login_hint, oauth, scopes);
  if (!pending) co_return std::unexpected(pending.error());
  // Checked before the grant is written, so that a refused sign-in never replaces the grant of an account
  // that is already there.
  const std::optional<std::string> account_email = existing ? std::optional(existing->email) : std::nullopt;
  // The hook runs later, inside the awaited sign-in, so it captures copies. The lambda is not a
  // coroutine itself: it hands its values to check_signed_in_identity as by-value parameters, and
  // that coroutine's frame then owns them.
  pending->before_store = [core, account_email](GoogleIdentity who) {
    return check_signed_in_identity(core, account_email, std::move(who));
  };
  auto who = co_await run_browser_sign_in(core, std::move(*pending));
  if (!who) co_return std::unexpected(who.error());

  quillpost_contracts::support::AccountSettings settings;
  // A reconnect keeps the stored settings as they are, so the display name, colour and sync window
  // passed in have no effect. They are used only for a new account.
  if (existing) {
    settings = *existing;
  } else {
    settings.kind = model::AccountKind::Gmail;
    settings.email = who->email;
    settings.display_name = trimmed(display_name);
    // A name such as "   " trims to nothing and becomes the signed-in email address.
    if (settings.display_name.empty()) settings.display_name = who->email;
    settings.colour = colour;
    settings.sync_window = sync_window;
  }
  if (auto valid = account_setup::validate_account_settings(settings); !valid)
    co_return std::unexpected(valid.error());
  if (settings.display_name.size() > 256 || !valid_colour(settings.colour))
    co_return std::unexpected(protocol_error("Invalid Google account preferences"));

  const std::string client_id = oauth->registration().client_id;
  const std::string subject = who->subject;
  // Capturing by reference works because the task is awaited in this frame, where the locals stay
  // alive. At most one of id and profiles is set, as the first check of the function refuses both
  // together.
  auto record = [&](const quillpost_store::Store& store) {
    return quillpost_store::add_google_account(store, settings, subject, client_id, id, profiles);
  };
  auto account = co_await run_storage_task(core, record);
  if (!account) co_return std::unexpected(account.error());
  // Comes after the record because request_sync needs the id that the store returned. A reconnect
  // uses the id it was given.
  auto started = id ? co_await reconnect_account(core, *id) : co_await request_sync(core, account->id);
  if (!started) co_return std::unexpected(started.error());
  configuration::wake_configuration_workers(core);
  co_return std::move(*account);
}

// Asks Google again for an existing account, this time with the deletion scopes. The account store
// is only read here; the settings and the identity record stay unchanged.
asio::awaitable<std::expected<void, CoreError>> authorize_deletion(Core core, LocalId id) {
  auto settings = co_await account_settings(core, id);
  if (!settings) co_return std::unexpected(settings.error());
  if (settings->kind != model::AccountKind::Gmail)
    co_return std::unexpected(protocol_error("Choose a Google account"));
  const GmailServices* gmail = gmail_services(core.services());
  if (gmail == nullptr) co_return std::unexpected(not_configured());
  const GoogleAccounts& accounts = gmail->sign_in();
  // The same gate as in google_sign_in, so widening a grant and adding an account exclude each
  // other.
  auto gate = gmail->sign_in_lock(core.services())->try_lock();
  if (!gate) co_return std::unexpected(protocol_error(kAlreadyOpen));
  auto oauth = accounts.google();
  if (!oauth) co_return std::unexpected(not_configured());
  auto identity = co_await stored_identity(core, id);
  if (!identity) co_return std::unexpected(identity.error());
  if (!*identity) co_return std::unexpected(protocol_error("Sign in to this Google account first."));
  // Grants are filed under a name derived from the client id, so an identity recorded under
  // another registration has no usable grant for this client and needs an ordinary sign-in first.
  if ((*identity)->client_id != oauth->registration().client_id)
    co_return std::unexpected(sign_in_required());
  // Compares the whole list, order included. A client set up with the mobile or the migration
  // scopes is therefore turned away, since the deletion list is the full list plus one scope.
  if (oauth->scopes() != google_oauth::google_full_scopes())
    co_return std::unexpected(google_oauth::config_invalid_error());
  if (!accounts.full_mail_permission())
    co_return std::unexpected(
        core_error("Unsupported",
                   "New permanent Gmail deletion permission is awaiting Google verification. "
                   "You can move mail to Deleted Items.",
                   false));
  GoogleIdentity expected{(*identity)->subject, (*identity)->email};
  std::optional<std::string> no_hint;
  std::vector<std::string> scopes = google_oauth::google_deletion_scopes();
  auto pending = co_await google_oauth::start_google_sign_in(expected, no_hint, oauth, scopes);
  if (!pending) co_return std::unexpected(pending.error());
  auto who = co_await run_browser_sign_in(core, std::move(*pending));
  if (!who) co_return std::unexpected(who.error());
  co_return std::expected<void, CoreError>{};
}

// Tests the permission without opening a browser or taking the gate. A missing identity or a
// different client id yields the sign-in error, while a grant that merely lacks the scope yields
// its own code, so the caller can offer authorize_deletion and then repeat the request.
asio::awaitable<std::expected<void, CoreError>> require_deletion_permission(Core core, LocalId id) {
  auto identity = co_await stored_identity(core, id);
  if (!identity) co_return std::unexpected(identity.error());
  if (!*identity) co_return std::unexpected(sign_in_required());
  const GmailServices* gmail = gmail_services(core.services());
  // Missing Gmail services and services without a Google client both end as a null pointer, so the
  // one test below covers them.
  auto oauth = gmail != nullptr ? gmail->sign_in().google() : nullptr;
  if (!oauth) co_return std::unexpected(not_configured());
  if ((*identity)->client_id != oauth->registration().client_id)
    co_return std::unexpected(sign_in_required());
  GoogleIdentity who{(*identity)->subject, (*identity)->email};
  auto allowed = co_await google_oauth::has_deletion_permission(oauth, who);
  if (!allowed) co_return std::unexpected(allowed.error());
  if (!*allowed)
    co_return std::unexpected(
        core_error("GoogleDeletionPermissionRequired",
                   "Google requires additional permission to permanently delete mail. Allow "
                   "access in Google, then confirm deletion again.",
                   false));
  co_return std::expected<void, CoreError>{};
}

// Has three outcomes: an accounts object with a client, one built on null when there is no
// registration or the program has no client parts, or an error when the registration is
// unacceptable.
std::expected<std::shared_ptr<const GoogleAccounts>, CoreError> migration_sign_in(
    const GoogleAccounts& program,
    const std::optional<google_oauth::GoogleClientRegistration>& registration) {
  if (!registration) return std::make_shared<const GoogleAccounts>(nullptr);
  // A migration signed in under the program's own registration would hold the program's grants.
  const auto own = program.google();
  // The comparison is skipped when the program has no Google client of its own, as there are no
  // grants to mix with.
  if (own && registration->client_id == own->registration().client_id)
    return std::unexpected(protocol_error("Migration requires its own Google desktop registration"));
  if (!google_oauth::valid_client_registration(*registration))
    return std::unexpected(google_oauth::config_invalid_error());
  const google_oauth::GoogleOAuth::Parts* program_parts = program.client_parts();
  if (program_parts == nullptr) return std::make_shared<const GoogleAccounts>(nullptr);
  // Works on a copy, so the program's own client keeps its registration and scopes. The profile
  // key, HTTP client, credential store, blocking pool and clock carry over; the differing client
  // id is what gives the migration separate grant entries.
  google_oauth::GoogleOAuth::Parts parts = *program_parts;
  parts.registration = *registration;
  parts.scopes = google_oauth::google_migration_scopes();
  auto oauth = QP_TRY(google_oauth::GoogleOAuth::create(std::move(parts)));
  return std::make_shared<const GoogleAccounts>(std::move(oauth));
}

// A null registration installs a sign-in built on no client, and a registry without Gmail services
// is left alone and counts as success. If migration_sign_in fails, QP_TRY returns before the
// registry is touched.
std::expected<void, CoreError> use_migration_sign_in(
    accounts::AccountServicesRegistry& services, const google_oauth::GoogleClientRegistration* registration) {
  const auto* gmail = services.find_as<GmailServices>(model::AccountKind::Gmail);
  if (gmail == nullptr) return {};
  auto google = registration != nullptr ? QP_TRY(migration_sign_in(gmail->sign_in(), *registration))
                                        : std::make_shared<const GoogleAccounts>(nullptr);
  // The old entry is replaced here, so gmail, which was looked up in the registry, must not be
  // used after this call.
  return services.replace_kind(model::AccountKind::Gmail, gmail_account_services(std::move(google)));
}

}  // namespace quillpost_core::google_accounts
