/*
 * Applies a JSON patch to an account and sets identity signatures. read_account_patch first sorts
 * the patch into exactly one of three kinds, credentials, order or settings, and update_account
 * then takes the matching path. Credentials are verified with the stored server settings before
 * they are saved; an order or settings change runs as a single storage task that ends by reading
 * the account back from the store.
 */
#include "quillpost_core/object/account_update.hpp"
#include "compose_internal.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;
using quillpost_contracts::model::JsonValue;
using quillpost_contracts::model::SyncWindow;
using quillpost_store::StoreError;
namespace support = quillpost_contracts::support;
namespace qs = quillpost_store;

namespace {

constexpr std::string_view kInvalidPatch = "Provide valid account settings or credentials";

std::expected<support::Credentials, CoreError> read_credentials(const JsonValue& value) {
  // The patch arrives already parsed; its credentials go through the same strict reader as every command.
  std::string text;
  // The value is written back to text because the strict reader takes text. Its own error is
  // dropped for the general message.
  quillpost_contracts::json::detail::write_json_value(text, value);
  auto read = quillpost_contracts::json::read_json<support::Credentials>(text);
  if (!read) return std::unexpected(protocol_error(kInvalidPatch));
  return std::move(*read);
}

// Accepts the string All or an object with the single member Days. An empty result means the value
// was not understood; the caller turns it into an error.
std::optional<SyncWindow> read_sync_window(const JsonValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    if (*text == "All") return SyncWindow::all();
    return std::nullopt;
  }
  const auto* object = std::get_if<JsonValue::Object>(&value.value);
  if (object == nullptr || object->size() != 1 || object->begin()->first != "Days") return std::nullopt;
  const auto* number = std::get_if<quillpost_contracts::model::JsonNumber>(&object->begin()->second.value);
  // The limit keeps the cast to 16 bits exact: 70000 is refused here and would otherwise turn into
  // 4464. Zero passes and is left to check_sync_window.
  if (number == nullptr || !number->is_unsigned() || number->as_unsigned() > 65535) return std::nullopt;
  return SyncWindow::last_days(static_cast<std::uint16_t>(number->as_unsigned()));
}

// Gives the caller the account as the store now has it. An account that has gone since the change
// is reported as not found.
std::expected<Account, StoreError> reread(const qs::Store& store, LocalId id) {
  auto accounts = QP_TRY(qs::accounts::list_accounts(store));
  auto found = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == id; });
  if (found == accounts.end()) return std::unexpected(StoreError::not_found());
  return std::move(*found);
}

// The settings change: the values are checked first, then the store writes them in one transaction while the
// account's outbound lock is held when the offline period changes.
std::expected<Account, StoreError> update_settings(const qs::Store& store, LocalId id,
                                                   const AccountPatch& patch) {
  if (patch.display_name && !support::is_valid_account_name(*patch.display_name)) {
    return std::unexpected(StoreError::invalid("Enter an account name of 1 to 256 bytes"));
  }
  if (patch.colour && !support::is_valid_account_colour(*patch.colour)) {
    return std::unexpected(StoreError::invalid("Account colour must be a six-digit hex colour"));
  }
  if (patch.sync_window && !quillpost_contracts::model::check_sync_window(*patch.sync_window)) {
    return std::unexpected(StoreError::invalid("Choose at least one day of offline mail"));
  }
  // A new offline period changes which messages the account keeps; sending and transfers of the account
  // must not run beside it. Their lock is never waited for: while they hold it the change is busy.
  std::optional<qs::LockFile> outbound;
  if (patch.sync_window) {
    auto taken = QP_TRY(quillpost_store::lock_outbound_file(store, id.value()));
    // Moved to the outer optional so that the lock lives until the function returns and covers
    // both the write and the reread.
    outbound = std::move(taken);
  }
  // Fields that the patch leaves out stay empty in the change. The name is tested as entered and
  // stored trimmed.
  qs::accounts::AccountSettingsChange change;
  if (patch.display_name)
    change.display_name = std::string(compose::detail::trim_white_space(*patch.display_name));
  change.colour = patch.colour;
  change.sync_window = patch.sync_window;
  QP_CHECK(qs::accounts::change_account_settings(store, id.value(), change));
  return reread(store, id);
}

}  // namespace

std::expected<AccountPatch, CoreError> read_account_patch(const JsonValue& patch) {
  const auto* object = std::get_if<JsonValue::Object>(&patch.value);
  if (object == nullptr) return std::unexpected(protocol_error("Provide account settings to update"));
  // An empty patch and one with a null member are refused as a whole, so the loop below only meets
  // real values and sets at least one field.
  if (object->empty() || std::any_of(object->begin(), object->end(), [](const auto& member) {
        return std::holds_alternative<JsonValue::Null>(member.second.value);
      })) {
    return std::unexpected(protocol_error("Provide non-null account settings to update"));
  }
  AccountPatch out;
  for (const auto& [name, value] : *object) {
    if (name == "order") {
      const auto* number = std::get_if<quillpost_contracts::model::JsonNumber>(&value.value);
      // The limit is the largest 32-bit value; 4294967296 would become 0 in the cast.
      if (number == nullptr || !number->is_unsigned() || number->as_unsigned() > 4294967295u) {
        return std::unexpected(protocol_error(kInvalidPatch));
      }
      out.order = static_cast<std::uint32_t>(number->as_unsigned());
    } else if (name == "credentials") {
      auto credentials = QP_TRY(read_credentials(value));
      out.credentials = std::move(credentials);
    } else if (name == "display_name" || name == "colour") {
      // Only the type is tested here; whether a name or colour is acceptable is decided in
      // update_settings.
      const auto* text = std::get_if<std::string>(&value.value);
      if (text == nullptr) return std::unexpected(protocol_error(kInvalidPatch));
      (name == "colour" ? out.colour : out.display_name) = *text;
    } else if (name == "sync_window") {
      out.sync_window = read_sync_window(value);
      if (!out.sync_window) return std::unexpected(protocol_error(kInvalidPatch));
    } else {
      return std::unexpected(protocol_error(kInvalidPatch));
    }
  }
  const bool settings = out.display_name || out.colour || out.sync_window;
  // Together with the next test this leaves one kind per patch, which update_account relies on: it
  // acts on the first kind it finds and returns. A patch with order 2 and a colour is refused, as
  // the order would be saved and the colour lost.
  if (out.credentials && (out.order || settings)) {
    return std::unexpected(protocol_error("Save account settings separately from sign-in credentials"));
  }
  if (out.order && settings)
    return std::unexpected(protocol_error("Save account order separately from account settings"));
  return out;
}

boost::asio::awaitable<std::expected<support::AccountSettings, CoreError>> load_account_settings(
    Core core, LocalId account) {
  // An account without a row, or one being removed, is simply not there for the user.
  auto job =
      [id = account.value()](const qs::Store& store) -> std::expected<support::AccountSettings, StoreError> {
    return qs::load_account_settings(store, id);
  };
  // The job is a local of this coroutine and stays alive across the wait. A store error comes back
  // as a CoreError.
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

boost::asio::awaitable<std::expected<Account, CoreError>> update_account(Core core, LocalId account,
                                                                         JsonValue json) {
  auto patch = QP_CO_TRY(read_account_patch(json));
  if (patch.credentials) {
    // Local Folders keeps no server settings: reading them would report a storage failure that did not
    // happen, so it gets the refusal the credentials store would give it.
    if (account == core.local_folders())
      co_return std::unexpected(protocol_error("Local Folders needs no credentials"));
    QP_CO_AWAIT_CHECK(check_account_not_removed(core, account));
    QP_CO_LET(auto stored, load_account_settings(core, account));
    // Nothing has been written yet, so a failed verification leaves the old credentials in place.
    // The credentials are moved away only in the next step, since this one still needs them.
    QP_CO_AWAIT_CHECK(scheduler::verify_account_connection(core, std::move(stored), *patch.credentials));
    QP_CO_LET(auto saved,
              accounts::store_account_credentials(core.services(), std::move(*patch.credentials), account));
    // A reconnect that fails is the answer; the new credentials stay stored.
    QP_CO_AWAIT_CHECK(reconnect_account(core, account));
    // Reached only when the reconnect worked; saved is the account as it was right after the
    // credentials were stored.
    configuration::wake_configuration_workers(core);
    co_return saved;
  }
  if (patch.order) {
    auto reorder_job = [account,
                        place = *patch.order](const qs::Store& store) -> std::expected<Account, StoreError> {
      // The reordering and the reread share one storage task, and the reread supplies the account
      // to return.
      QP_CHECK(quillpost_store::accounts::reorder_account(store, account.value(), place));
      return reread(store, account);
    };
    auto reordered = co_await run_storage_task(core, reorder_job);
    co_return reordered;
  }
  // By now the patch holds settings only, so it can be moved into the job whole.
  auto job = [account, change = std::move(patch)](const qs::Store& store) {
    return update_settings(store, account, change);
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

boost::asio::awaitable<std::expected<Account, CoreError>> set_identity_signature(Core core, LocalId account,
                                                                                 std::string identity_email,
                                                                                 std::string signature_text) {
  auto job = [account, email = std::move(identity_email),
              text = std::move(signature_text)](const qs::Store& store) {
    // The store answers with the account itself, so no reread is needed; an error it reports is
    // passed on to the caller.
    return quillpost_store::accounts::set_identity_signature(store, account.value(), email, text);
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

}  // namespace quillpost_core
