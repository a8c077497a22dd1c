/*
 * Stores, reads and replaces account passwords in the keychain and saves new accounts. Each
 * account has one keychain entry, named after the data directory and the account id, and its row
 * refers to that entry. The secret is written before the row names it, so a failure in between may
 * call for taking the entry back. Store and keychain calls block, so the coroutines run them as
 * jobs on the blocking pool; these jobs refer to values in the coroutine's frame, which outlives
 * them.
 */
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/account_setup/password_record.hpp"
#include "quillpost_core/object/account_setup/settings_validation.hpp"
#include "quillpost_core/object/accounts/shared_credentials.hpp"
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::accounts {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;
namespace support = quillpost_contracts::support;
namespace provider = quillpost_contracts::provider;
using quillpost_contracts::provider::behaviour_of;

namespace {

CoreError not_found() { return core_error("NotFound", "Item not found", false); }
CoreError sign_in_required() {
  return provider_error_to_core(
      provider::ProviderError{provider::ProviderError::Auth{provider::AuthError::SignInRequired}});
}

// Keeps two cases apart: an error means the list could not be read, an empty optional means it was
// read and the account is not in it.
std::expected<std::optional<Account>, CoreError> listed_account(const quillpost_store::Store& store,
                                                                LocalId id) {
  auto accounts = quillpost_store::accounts::list_accounts(store);
  if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
  auto found = std::find_if(accounts->begin(), accounts->end(), [&](const Account& a) { return a.id == id; });
  if (found == accounts->end()) return std::optional<Account>{};
  return std::optional<Account>{std::move(*found)};
}

// Takes the account's credential lock without blocking a runtime thread; the permit travels with the task.
struct HeldCredentialLock {
  std::shared_ptr<quillpost_platform::AsyncMutex> lock;
  // Declared after the lock so that it is destroyed first: the permit is given back while the
  // mutex still exists.
  quillpost_platform::AsyncMutexGuard guard;
};

boost::asio::awaitable<std::expected<std::shared_ptr<HeldCredentialLock>, CoreError>> take_credential_lock(
    CoreServices services, LocalId account) {
  auto held = std::make_shared<HeldCredentialLock>();
  held->lock = credential_lock(services, account);
  // The holder owns the mutex before the wait begins, because the registry keeps only a weak
  // reference to it.
  auto guard = co_await held->lock->lock();
  if (!guard) co_return std::unexpected(protocol_error("Credential access unavailable"));
  held->guard = std::move(*guard);
  co_return held;
}

}  // namespace

// Derived from the path of the data directory, so a directory that moves gets other entry names.
std::string profile_key(const quillpost_store::Store& store) {
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(std::string_view(store.data_dir().native())));
}

// For account 7 and a profile key of ab12 the name is quillpost/profile-ab12/7/credentials-v1. The
// form must stay stable: read_account_credentials compares the stored reference with it.
std::string account_credential_key(const quillpost_store::Store& store, LocalId account) {
  return "quillpost/profile-" + profile_key(store) + "/" + std::to_string(account.value()) +
         "/credentials-v1";
}

std::shared_ptr<quillpost_platform::AsyncMutex> credential_lock(const CoreServices& services,
                                                                LocalId account) {
  auto& registry = *services.credential_locks;
  std::lock_guard lock(registry.mutex);
  // The registry holds weak references, so a mutex lives only as long as someone keeps the
  // returned pointer; dead entries are swept out at each call, which keeps the table from growing.
  std::erase_if(registry.locks, [](const auto& entry) { return entry.second.expired(); });
  const auto key = static_cast<std::uint64_t>(account.value());
  if (auto found = registry.locks.find(key); found != registry.locks.end()) {
    if (auto alive = found->second.lock()) return alive;
  }
  auto created = std::make_shared<quillpost_platform::AsyncMutex>();
  registry.locks[key] = created;
  return created;
}

boost::asio::awaitable<std::expected<Account, CoreError>> store_account_credentials(
    CoreServices services, support::Credentials credentials, LocalId account) {
  // Encoding comes before any write, so credentials that cannot be encoded change nothing. An
  // empty record means that there is no password to keep, which is an error here but allowed in
  // save_new_account.
  auto record = QP_CO_TRY(account_setup::encode_password_record(credentials));
  if (!record) co_return std::unexpected(protocol_error("Enter a username and password"));
  QP_CO_AWAIT_CHECK(take_credential_lock(services, account));
  auto job = [&services, account, &text = *record]() -> std::expected<Account, CoreError> {
    // Looked up before the keychain is touched, so that an unknown account or one without
    // credentials gets no entry.
    auto before = QP_TRY(listed_account(services.store, account));
    if (!before) return std::unexpected(not_found());
    if (behaviour_of((before)->kind).credentials == provider::CredentialSource::None)
      return std::unexpected(protocol_error("Local Folders needs no credentials"));
    const auto entry = account_credential_key(services.store, account);
    QP_CHECK(services.credentials->store_secret(entry, text));
    auto referenced = quillpost_store::accounts::set_credential_ref(services.store, account.value(), entry);
    if (!referenced) {
      // NotFound means that the account went away meanwhile and has no row to use the entry. After
      // other errors the row may still refer to this same entry name, so it is kept.
      if (referenced.error().kind() == quillpost_store::StoreErrorKind::NotFound) {
        QP_CHECK(services.credentials->remove_secret(entry));
      }
      return std::unexpected(storage_error_to_core(referenced.error()));
    }
    auto after = QP_TRY(listed_account(services.store, account));
    if (!after) return std::unexpected(not_found());
    return std::move(*after);
  };
  auto stored = co_await run_blocking_task(*services.blocking_pool, texts::kCredentialWorkerStopped, job);
  co_return stored;
}

// Blocks on the store and the keychain; load_account_credentials runs it on the blocking pool for
// coroutines.
std::expected<support::Credentials, CoreError> read_account_credentials(const CoreServices& services,
                                                                        LocalId account) {
  auto listed = QP_TRY(listed_account(services.store, account));
  if (!listed) return std::unexpected(not_found());
  const auto kind = (listed)->kind;
  // Kinds that do not sign in with a password get the none value as a success, before any keychain
  // access.
  if (behaviour_of(kind).credentials != provider::CredentialSource::Password) {
    return support::Credentials::none();
  }
  // A password shared by another device may replace or confirm the local one; when the shared keychain
  // cannot be read the account goes on with its local password and the status says why.
  bool shared_applied = false;
  if (auto applied = shared::apply_shared_credential(services, *listed); !applied) {
    (void)configuration::set_credential_detail(services.store,
                                               std::string(configuration::kKeychainUnavailableDetail));
  } else if (applied->applied) {
    shared_applied = true;
    (void)configuration::clear_credential_detail(services.store);
  }
  // A reference to any other entry (for example a database copied from another data directory) is never
  // followed: the account has to sign in again on this device.
  const auto entry = account_credential_key(services.store, account);
  // Both ways of having no usable password end here: the recorded attempt is forgotten and the
  // caller is told to sign in. If forgetting fails, that error is returned instead.
  auto missing = [&services, account]() -> std::unexpected<CoreError> {
    QP_CHECK(shared::forget_credential_attempt(services, account));
    return std::unexpected(sign_in_required());
  };
  // The row was listed before the shared password was applied, so its reference may be out of date
  // then; shared_applied skips the comparison for that case.
  if (!shared_applied && (listed)->credential_ref != entry) return missing();
  auto secret = QP_TRY(services.credentials->read_secret(entry));
  if (!secret) return missing();
  auto credentials = QP_TRY(account_setup::decode_password_record(*secret));
  // Recorded only after decoding, so a secret that cannot be decoded is not recorded as an
  // attempt.
  QP_CHECK(shared::record_credential_attempt(services, account, *secret));
  return credentials;
}

boost::asio::awaitable<std::expected<support::Credentials, CoreError>> load_account_credentials(
    CoreServices services, LocalId account) {
  QP_CO_AWAIT_CHECK(take_credential_lock(services, account));
  auto job = [&services, account] { return read_account_credentials(services, account); };
  auto done = co_await run_blocking_task(*services.blocking_pool, texts::kCredentialWorkerStopped, job);
  co_return done;
}

namespace {

// The add with a profile selection: the id is reserved first (see save_new_account) so that the keychain
// entry exists before the row that names it, and the row and its profiles are written together. The
// caller holds the account's credential lock.
std::expected<LocalId, CoreError> reserve_for_profiles(
    const CoreServices& services, const quillpost_contracts::model::AccountProfileSelection& profiles) {
  // The selection is tested first so that a bad one uses up no account id.
  if (auto checked = quillpost_store::accounts::check_profile_selection(services.store, profiles); !checked) {
    return std::unexpected(storage_error_to_core(checked.error()));
  }
  auto reserved = quillpost_store::accounts::reserve_account_id(services.store);
  if (!reserved) return std::unexpected(storage_error_to_core(reserved.error()));
  return LocalId::from_row(*reserved);
}

std::expected<Account, CoreError> save_with_profiles(
    const CoreServices& services, LocalId id, const support::AccountSettings& settings,
    const std::optional<std::string>& text,
    const quillpost_contracts::model::AccountProfileSelection& profiles) {
  std::optional<std::string> entry;
  // Without a password record no keychain entry is made and the row gets no reference.
  if (text) {
    entry = account_credential_key(services.store, id);
    QP_CHECK(services.credentials->store_secret(*entry, *text));
  }
  auto inserted = quillpost_store::accounts::insert_account_with_profiles(services.store, id.value(),
                                                                          settings, entry, profiles);
  if (!inserted) {
    // The entry was written for a row that was not inserted, so it is removed. A failed removal is
    // reported in place of the insert error.
    if (entry) {
      QP_CHECK(services.credentials->remove_secret(*entry));
    }
    return std::unexpected(storage_error_to_core(inserted.error()));
  }
  return std::move(*inserted);
}

}  // namespace

boost::asio::awaitable<std::expected<Account, CoreError>> save_new_account(
    CoreServices services, support::AccountSettings settings, support::Credentials credentials,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles) {
  // Both steps run before anything is stored: settings that fail the check, or credentials that
  // cannot be encoded, leave no row and no keychain entry.
  QP_CO_CHECK(account_setup::validate_account_settings(settings));
  auto record = QP_CO_TRY(account_setup::encode_password_record(credentials));
  // The account's credential lock is held from before its keychain entry is written until the account
  // is complete, so that the connection code never reads the entry half-way; it is waited for, not
  // merely tried.
  if (profiles) {
    auto reserve = [&services, &selection = *profiles]() {
      return reserve_for_profiles(services, selection);
    };
    QP_CO_LET(const LocalId reserved,
              run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, reserve));
    // The lock is chosen by account id, which is why the id has to be reserved first.
    QP_CO_LET(auto held, take_credential_lock(services, reserved));
    auto with_profiles = [&services, reserved, &settings, &text = record, &selection = *profiles]() {
      return save_with_profiles(services, reserved, settings, text, selection);
    };
    auto saved =
        co_await run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, with_profiles);
    // The permit is given back as soon as the job is done, before the caller receives the result.
    held.reset();
    co_return saved;
  }
  auto insert = [&services, &settings]() -> std::expected<LocalId, CoreError> {
    // Here the id comes from the insert, so the row is written first, without a reference, and is
    // completed below under the lock.
    auto inserted = quillpost_store::add_account(services.store, settings, std::nullopt);
    if (!inserted) return std::unexpected(storage_error_to_core(inserted.error()));
    return inserted->id;
  };
  QP_CO_LET(const LocalId id,
            run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, insert));
  QP_CO_LET(auto held, take_credential_lock(services, id));
  auto job = [&services, id, &text = record]() -> std::expected<Account, CoreError> {
    // With no password record the account is complete as inserted, and the job only reads it back.
    if (text) {
      const auto entry = account_credential_key(services.store, id);
      // A failed keychain write removes the row again, so that no account is left without the
      // password it was added with; the caller then sees the keychain error.
      if (auto stored = services.credentials->store_secret(entry, *text); !stored) {
        if (auto purged = quillpost_store::accounts::purge_account(services.store, id.value()); !purged) {
          return std::unexpected(storage_error_to_core(purged.error()));
        }
        return std::unexpected(stored.error());
      }
      if (auto referenced = quillpost_store::accounts::set_credential_ref(services.store, id.value(), entry);
          !referenced) {
        // The undo runs backwards: first the keychain entry, then the row. An undo step that fails
        // returns its own error and ends the job.
        QP_CHECK(services.credentials->remove_secret(entry));
        if (auto purged = quillpost_store::accounts::purge_account(services.store, id.value()); !purged) {
          return std::unexpected(storage_error_to_core(purged.error()));
        }
        return std::unexpected(storage_error_to_core(referenced.error()));
      }
    }
    auto listed = QP_TRY(listed_account(services.store, id));
    if (!listed) return std::unexpected(not_found());
    return std::move(*listed);
  };
  auto saved = co_await run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, job);
  held.reset();
  co_return saved;
}

boost::asio::awaitable<std::expected<Account, CoreError>> replace_account_credentials(
    CoreServices services, LocalId account, support::Credentials credentials,
    quillpost_contracts::model::AccountProfileSelection profiles) {
  auto record = QP_CO_TRY(account_setup::encode_password_record(credentials));
  if (!record) co_return std::unexpected(protocol_error("Enter a username and password"));
  QP_CO_AWAIT_CHECK(take_credential_lock(services, account));
  auto job = [&services, account, &text = *record,
              &selection = profiles]() -> std::expected<Account, CoreError> {
    const auto& store = services.store;
    if (auto checked = quillpost_store::accounts::check_profile_selection(store, selection); !checked) {
      return std::unexpected(storage_error_to_core(checked.error()));
    }
    // Only the outcome matters, the settings are not used: a missing account is found before its
    // keychain entry is touched.
    if (auto settings = quillpost_store::load_account_settings(store, account.value()); !settings) {
      if (settings.error().kind() == quillpost_store::StoreErrorKind::NotFound)
        return std::unexpected(not_found());
      return std::unexpected(storage_error_to_core(settings.error()));
    }
    const auto entry = account_credential_key(store, account);
    // Read before the overwrite, since the old and the new secret share one entry name and the old
    // one would be lost.
    auto previous = QP_TRY(services.credentials->read_secret(entry));
    QP_CHECK(services.credentials->store_secret(entry, text));
    auto replaced =
        quillpost_store::accounts::replace_credential_ref(store, account.value(), entry, selection);
    if (!replaced) {
      // Put the keychain back as it was: the old secret while the account is still there, else nothing.
      auto still_there = listed_account(store, account);
      const bool exists = still_there && *still_there;
      // If the account is there and had an earlier secret, that secret is written back; if it had
      // none, the new entry is removed. An error here is returned in place of the store error.
      QP_CHECK(exists && previous ? services.credentials->store_secret(entry, *previous)
                                  : services.credentials->remove_secret(entry));
      return std::unexpected(storage_error_to_core(replaced.error()));
    }
    auto after = QP_TRY(listed_account(store, account));
    if (!after) return std::unexpected(not_found());
    return std::move(*after);
  };
  auto done = co_await run_blocking_task(*services.blocking_pool, texts::kCredentialWorkerStopped, job);
  co_return done;
}

}  // namespace quillpost_core::accounts
