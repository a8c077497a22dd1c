// "accounts." commands: listing, discovery, adding, guided setup and its cancellation, update, signatures and
// removal.

#include <utility>
#include "quillpost_platform/result.hpp"

#include "bodies.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/account_setup/setup_attempts.hpp"
#include "quillpost_core/object/account_update.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/views/probe_account.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"
#include "quillpost_core/sign_in/microsoft/microsoft_accounts.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_ipc::commands {

namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;

namespace {

bool refused_by_add(model::AccountKind kind) {
  // Sign-in kinds are added through their sign-in, and the built-in account exists already.
  return quillpost_contracts::provider::behaviour_of(kind).credentials !=
         quillpost_contracts::provider::CredentialSource::Password;
}

// A profile selection is checked first (so a bad one is reported even for a refused kind) and applied by
// the write that saves the account.
boost::asio::awaitable<std::expected<model::Account, quillpost_core::CoreError>> add_account(
    Core core, support::AccountSettings settings, support::Credentials credentials,
    std::optional<model::AccountProfileSelection> profiles) {
  if (profiles) {
    QP_CO_AWAIT_CHECK(quillpost_core::account_setup::check_profile_selection(core, *profiles));
  }
  if (refused_by_add(settings.kind)) {
    co_return std::unexpected(quillpost_core::core_error(
        "Unsupported",
        "Not supported: Account setup supports JMAP, Exchange EWS, IMAP/SMTP, and standalone CalDAV", false));
  }
  auto checked =
      co_await quillpost_core::scheduler::verify_account_connection(core, std::move(settings), credentials);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  QP_CO_LET(auto saved,
            quillpost_core::accounts::save_new_account(core.services(), std::move(*checked),
                                                       std::move(credentials), std::move(profiles)));
  // A first sync that cannot be requested is the answer; the account stays saved.
  QP_CO_AWAIT_CHECK(quillpost_core::request_sync(core, saved.id));
  quillpost_core::configuration::wake_configuration_workers(core);
  co_return saved;
}

// A probe that ends without a result (an exception, a cancellation) answers that nothing was found.
boost::asio::awaitable<std::expected<quillpost_core::views::ProbeResult, quillpost_core::CoreError>>
probe_task(
    boost::asio::awaitable<std::expected<quillpost_core::views::ProbeResult, quillpost_core::CoreError>>
        body) {
  try {
    co_return co_await std::move(body);
  } catch (...) {
    co_return std::unexpected(quillpost_core::views::discovery_not_found_error());
  }
}

}  // namespace

boost::asio::awaitable<void> accounts_list(Call call, Core core) {
  auto accounts = co_await quillpost_core::list_accounts(core);
  call.answer(std::move(accounts));
}

boost::asio::awaitable<void> accounts_add(Call call, Core core, support::AccountSettings settings,
                                          support::Credentials credentials,
                                          std::optional<model::AccountProfileSelection> profiles) {
  auto added =
      co_await add_account(std::move(core), std::move(settings), std::move(credentials), std::move(profiles));
  call.answer(std::move(added));
}

boost::asio::awaitable<void> accounts_setup(Call call, Core core,
                                            std::optional<support::AccountSettings> settings,
                                            support::Credentials credentials, std::string attempt_id,
                                            std::optional<LocalId> account_id,
                                            std::optional<model::AccountProfileSelection> profiles) {
  const bool new_account = settings.has_value() && !account_id.has_value();
  const bool existing_account = !settings.has_value() && account_id.has_value() && !profiles.has_value();
  if (!new_account && !existing_account) {
    call.reject(quillpost_core::protocol_error("Choose new account settings or an existing account"));
    co_return;
  }
  auto result = co_await quillpost_core::account_setup::run_account_setup(
      core, std::move(attempt_id), account_id, std::move(settings), std::move(credentials),
      std::move(profiles));
  call.answer(std::move(result));
}

void accounts_cancel_setup(Call call) {
  auto core = call.core();
  if (!core) return;
  auto attempt = call.arg<std::string>(0);
  if (!attempt) return;
  call.answer(core->setup_attempts().cancel(*attempt));
}

boost::asio::awaitable<void> accounts_remove(Call call, Core core, LocalId id) {
  auto removed = co_await quillpost_core::remove_account(core, id);
  call.answer(removed);
}

boost::asio::awaitable<void> accounts_cancel_transfers_and_remove(Call call, Core core, LocalId id) {
  auto removed = co_await quillpost_core::account_removal::cancel_transfers_and_remove_account(core, id);
  call.answer(removed);
}

boost::asio::awaitable<void> accounts_statistics(Call call, Core core, LocalId id) {
  auto figures = co_await quillpost_core::account_statistics(core, id);
  call.answer(figures);
}

boost::asio::awaitable<void> accounts_google_sign_in(Call call, Core core, std::optional<LocalId> id,
                                                     std::string display_name, std::string colour,
                                                     model::SyncWindow sync_window,
                                                     std::optional<std::string> login_hint,
                                                     std::optional<model::AccountProfileSelection> profiles) {
  auto account = co_await quillpost_core::google_accounts::google_sign_in(
      core, id, std::move(display_name), std::move(colour), sync_window, std::move(login_hint),
      std::move(profiles));
  call.answer(std::move(account));
}

boost::asio::awaitable<void> accounts_google_authorize_deletion(Call call, Core core, LocalId id) {
  auto authorized = co_await quillpost_core::google_accounts::authorize_deletion(core, id);
  call.answer(authorized);
}

boost::asio::awaitable<void> accounts_google_availability(Call call, Core core) {
  // Google sign-in needs the client registration of the program's Gmail services; nothing else is asked.
  GoogleAvailability availability;
  const auto* gmail = quillpost_core::google_accounts::gmail_services(core.services());
  availability.available = gmail != nullptr && gmail->sign_in().google() != nullptr;
  if (!availability.available) availability.detail = "Google sign-in is not configured in this build.";
  call.answer(std::expected<GoogleAvailability, quillpost_core::CoreError>(std::move(availability)));
  co_return;
}

boost::asio::awaitable<void> accounts_microsoft_availability(Call call, Core core) {
  GoogleAvailability availability;
  const auto* graph = quillpost_core::microsoft::graph_services(core.services());
  auto answer = graph != nullptr && graph->sign_in()
                    ? quillpost_core::microsoft::microsoft_availability(*graph->sign_in())
                    : quillpost_core::microsoft::microsoft_unavailable();
  availability.available = answer.available;
  availability.detail = std::move(answer.detail);
  call.answer(std::expected<GoogleAvailability, quillpost_core::CoreError>(std::move(availability)));
  co_return;
}

boost::asio::awaitable<void> accounts_microsoft_sign_in(Call call, Core core, std::optional<LocalId> id,
                                                        std::optional<std::string> login_hint) {
  auto account = co_await quillpost_core::microsoft::microsoft_sign_in(core, id, std::move(login_hint));
  call.answer(std::move(account));
}

boost::asio::awaitable<void> accounts_reconnect(Call call, Core core, LocalId id) {
  auto reconnected = co_await quillpost_core::reconnect_account(core, id);
  call.answer(reconnected);
}

boost::asio::awaitable<void> accounts_update(Call call, Core core, LocalId id, model::JsonValue patch) {
  auto updated = co_await quillpost_core::update_account(core, id, std::move(patch));
  call.answer(std::move(updated));
}

boost::asio::awaitable<void> accounts_probe(Call call, Core core, std::string email) {
  auto found = co_await probe_task(
      quillpost_core::views::probe_account(std::move(email), core.providers().discovery(), &core.clock()));
  call.answer(found);
}

boost::asio::awaitable<void> accounts_probe_workspace(Call call, Core core, std::string email) {
  auto found = co_await probe_task(
      quillpost_core::views::probe_workspace(std::move(email), core.providers().discovery(), &core.clock()));
  call.answer(found);
}

boost::asio::awaitable<void> accounts_probe_exchange(Call call, Core core, std::string email,
                                                     std::string ews_url) {
  auto found = co_await probe_task(quillpost_core::views::probe_exchange(std::move(email), std::move(ews_url),
                                                                         core.providers().discovery()));
  call.answer(found);
}

void accounts_icloud_settings(Call call) {
  auto email = call.arg<std::string>(0);
  if (!email) return;
  call.answer(quillpost_core::views::icloud_mail_settings(*email));
}

boost::asio::awaitable<void> accounts_set_signature(Call call, Core core, LocalId account,
                                                    std::string identity_email, std::string signature_text) {
  auto updated = co_await quillpost_core::set_identity_signature(core, account, std::move(identity_email),
                                                                 std::move(signature_text));
  call.answer(std::move(updated));
}

}  // namespace quillpost_ipc::commands
