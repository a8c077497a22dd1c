/*
 * Keeps an account's password in step between its local credential entry and an entry in the
 * shared keychain while the configuration exchange is enabled. The account's pending value decides
 * whether the local password is published or the shared one copied down, and the configuration
 * generation is read again before either write. A mutex-guarded map holds the digest of the last
 * recorded attempt per account, which lets a retry tell a new password from one already tried.
 * Shared entries of deleted accounts are removed by rebuilding the same key from their settings.
 */
#include "quillpost_core/object/accounts/shared_credentials.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/account_setup/password_record.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_core::accounts::shared {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;
namespace support = quillpost_contracts::support;
namespace store_config = quillpost_store::configuration;

namespace {

// Passwords are compared by fingerprint, so the attempts map never has to hold the password text.
CredentialDigest digest_of(std::string_view text) {
  return quillpost_contracts::identity::fingerprint_of(text).bytes;
}

// Every access to the attempts map must go through this conversion, or an entry recorded under one
// key would not be found under another.
std::uint64_t register_key(LocalId account) { return static_cast<std::uint64_t>(account.value()); }

// Whether the exchange is on and still of `generation`; blocking.
std::expected<bool, CoreError> configuration_generation_current(const quillpost_store::Store& store,
                                                                std::int64_t generation) {
  // Reads the stored state afresh on each call. If the caller started at generation 7 and the
  // store now says 8, the answer is false, as it is when the exchange has been turned off.
  auto meta = store_config::load_configuration_meta(store);
  if (!meta) return std::unexpected(storage_error_to_core(meta.error()));
  return meta->enabled && meta->generation == generation;
}

std::expected<std::optional<Account>, CoreError> listed_account(const quillpost_store::Store& store,
                                                                LocalId id) {
  auto accounts = quillpost_store::accounts::list_accounts(store);
  if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
  auto found = std::find_if(accounts->begin(), accounts->end(), [&](const Account& a) { return a.id == id; });
  // An unlisted account is a successful empty result, so callers can tell it from a storage error.
  if (found == accounts->end()) return std::optional<Account>{};
  return std::optional<Account>{std::move(*found)};
}

bool signed_out(const Account& account) {
  return std::holds_alternative<quillpost_contracts::model::AccountStatus::AuthRequired>(
      account.status.value);
}

std::expected<support::AccountSettings, CoreError> decode_shared_settings(std::string_view text) {
  auto settings = quillpost_contracts::json::read_json<support::AccountSettings>(text);
  if (!settings) return std::unexpected(invalid_shared_identity());
  return std::move(*settings);
}

// Publishing: the local password goes to the shared keychain, while the exchange is still of `generation`.
std::expected<AppliedCredential, CoreError> publish_local(const CoreServices& services,
                                                          const Account& account,
                                                          const std::string& shared_key,
                                                          const std::string& local_key,
                                                          std::int64_t generation) {
  // Returning an empty AppliedCredential means nothing was applied, which is not an error. It
  // happens here when the account does not use the local entry, and below when that entry is empty
  // or the generation has moved on.
  if (account.credential_ref != local_key) return AppliedCredential{};
  auto text = QP_TRY(services.credentials->read_secret(local_key));
  if (!text) return AppliedCredential{};
  // Checked before the shared write, so a record that is too large or cannot be decoded is
  // reported here and never published.
  QP_CHECK(check_shared_sign_in(*text));
  auto current = QP_TRY(configuration_generation_current(services.store, generation));
  if (!current) return AppliedCredential{};
  // The keychain write comes before the synced reference is stored. If it fails, the store is not
  // told that the credential is in step.
  QP_CHECK(services.credentials->store_shared_secret(shared_key, *text));
  if (auto synced = store_config::store_synced_credential_ref(services.store, account.id.value(), local_key,
                                                              generation);
      !synced) {
    return std::unexpected(storage_error_to_core(synced.error()));
  }
  return AppliedCredential{true, digest_of(*text)};
}

}  // namespace

// This text is hashed into the shared key, so the order and form of its three parts must stay
// fixed. Any change would yield different keys, and entries already stored would no longer be
// found.
std::string shared_identity_text(const support::AccountSettings& settings) {
  namespace json = quillpost_contracts::json;
  return "[" + json::to_json_text(settings.kind) + "," + json::to_json_text(settings.email) + "," +
         json::to_json_text(settings.endpoints) + "]";
}

// The key combines the portable id with a hash of the identity, as in
// "quillpost/account-<id>/<hex>/password-v1". Changing the kind, email or endpoints therefore
// leads to a different entry even for the same id.
std::expected<std::string, CoreError> shared_password_key(std::string_view portable_id,
                                                          const support::AccountSettings& settings) {
  std::string identity;
  try {
    identity = shared_identity_text(settings);
  } catch (...) {
    return std::unexpected(protocol_error("Could not identify the shared account"));
  }
  const auto digest = quillpost_contracts::identity::fingerprint_of(std::string_view(identity));
  return "quillpost/account-" + std::string(portable_id) + "/" +
         quillpost_contracts::identity::fingerprint_to_hex(digest) + "/password-v1";
}

// A record of exactly kMaxSharedSignInBytes passes. The size is tested first so that an oversized
// record is never decoded, and the decoded value itself is dropped because only its validity
// matters.
std::expected<void, CoreError> check_shared_sign_in(std::string_view bytes) {
  if (bytes.size() > kMaxSharedSignInBytes)
    return std::unexpected(protocol_error("Shared sign-in is too large; sign in again"));
  if (!account_setup::decode_password_record(bytes))
    return std::unexpected(protocol_error("Shared sign-in could not be read; sign in again"));
  return {};
}

CoreError invalid_shared_identity() { return protocol_error("Invalid shared account identity"); }

// Returns an empty result when the exchange is off, shared secrets are unavailable or the account
// has no configuration record. It does not record an attempt itself, which
// retry_account_credential relies on.
std::expected<AppliedCredential, CoreError> apply_shared_credential(const CoreServices& services,
                                                                    const Account& account) {
  auto meta = store_config::load_configuration_meta(services.store);
  if (!meta) return std::unexpected(storage_error_to_core(meta.error()));
  if (!meta->enabled) return AppliedCredential{};
  if (!services.credentials->shared_secrets_available()) return AppliedCredential{};
  auto identity = store_config::list_configuration_accounts(services.store, account.id.value());
  if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
  if (!*identity) return AppliedCredential{};
  auto settings = QP_TRY(decode_shared_settings((*identity)->settings_json));
  const auto shared_key = QP_TRY(shared_password_key((*identity)->uuid, settings));
  const auto local_key = account_credential_key(services.store, account.id);
  const std::int64_t pending = (*identity)->credential_sync_pending;
  // A pending value of 1 publishes the local password without looking at the shared one. With 0
  // only the shared password is used, and with any other value the shared one wins if it exists
  // and the local one is published otherwise.
  if (pending == 1) return publish_local(services, account, shared_key, local_key, meta->generation);

  auto shared_text = QP_TRY(services.credentials->read_shared_secret(shared_key));
  if (!shared_text) {
    if (pending == 0) return AppliedCredential{};
    return publish_local(services, account, shared_key, local_key, meta->generation);
  }
  QP_CHECK(check_shared_sign_in(*shared_text));
  const CredentialDigest digest = digest_of(*shared_text);
  // The local write is skipped when no sync is pending, the account already uses the local entry
  // and the shared password is the one last attempted. The result still counts as applied and
  // carries the digest.
  if (pending == 0 && account.credential_ref == local_key) {
    auto matches = QP_TRY(credential_attempt_matches(services, account.id, digest));
    if (matches) return AppliedCredential{true, digest};
  }
  // The generation is read again because the exchange may have changed during the keychain read. A
  // stale shared password must not replace the local one.
  auto current = QP_TRY(configuration_generation_current(services.store, meta->generation));
  if (!current) return AppliedCredential{};
  // The secret is stored before the reference to it, so a failed write cannot leave the account
  // newly pointing at an entry that was not filled.
  QP_CHECK(services.credentials->store_secret(local_key, *shared_text));
  if (auto synced = store_config::store_synced_credential_ref(services.store, account.id.value(), local_key,
                                                              meta->generation);
      !synced) {
    return std::unexpected(storage_error_to_core(synced.error()));
  }
  return AppliedCredential{true, digest};
}

// An account with no recorded attempt gives false, the same as one with a different digest, so a
// first password counts as new.
std::expected<bool, CoreError> credential_attempt_matches(const CoreServices& services, LocalId account,
                                                          const CredentialDigest& digest) {
  auto& attempts = *services.credential_attempts;
  std::lock_guard lock(attempts.mutex);
  auto found = attempts.digests.find(register_key(account));
  return found != attempts.digests.end() && found->second == digest;
}

// Without shared secrets there is nothing to compare against later, so nothing is recorded.
// Otherwise the new digest replaces the old one, and only the latest attempt is remembered.
std::expected<void, CoreError> record_credential_attempt(const CoreServices& services, LocalId account,
                                                         std::string_view secret) {
  if (!services.credentials->shared_secrets_available()) return {};
  auto& attempts = *services.credential_attempts;
  const CredentialDigest digest = digest_of(secret);
  std::lock_guard lock(attempts.mutex);
  attempts.digests.insert_or_assign(register_key(account), digest);
  return {};
}

// Erasing an account that has no entry does nothing and still succeeds, so a purge can be
// repeated.
std::expected<void, CoreError> forget_credential_attempt(const CoreServices& services, LocalId account) {
  auto& attempts = *services.credential_attempts;
  std::lock_guard lock(attempts.mutex);
  attempts.digests.erase(register_key(account));
  return {};
}

// Drops the digests of accounts not in `listed`. An empty list clears the whole map, so callers
// must pass the complete set of accounts.
void prune_credential_attempts(const CoreServices& services, const std::vector<LocalId>& listed) {
  std::set<std::uint64_t> keep;
  for (const LocalId id : listed) keep.insert(register_key(id));
  auto& attempts = *services.credential_attempts;
  std::lock_guard lock(attempts.mutex);
  std::erase_if(attempts.digests, [&keep](const auto& entry) { return !keep.contains(entry.first); });
}

// The first flag of the answer is set only for a signed-out account whose applied password differs
// from the last attempt. If digest D1 was tried and the shared entry now gives D2, the answer is
// {true, true, false}; if it still gives D1, the answer is {false, true, false}, and the same
// password is not tried again.
std::expected<RetryAnswer, CoreError> retry_account_credential(const CoreServices& services, LocalId id) {
  auto account = QP_TRY(listed_account(services.store, id));
  if (!account) return RetryAnswer{};
  auto identity = store_config::list_configuration_accounts(services.store, id.value());
  if (!identity) return std::unexpected(storage_error_to_core(identity.error()));
  if (!*identity) return RetryAnswer{};
  const bool needs_password = signed_out(*account);
  // Nothing to do for an account that is in step, has a credential and is not signed out.
  if ((*identity)->credential_sync_pending == 0 && account->credential_ref && !needs_password) {
    return RetryAnswer{};
  }
  auto applied = QP_TRY(apply_shared_credential(services, *account));
  if (!applied.applied) return RetryAnswer{false, true, needs_password};
  if (!needs_password) return RetryAnswer{false, true, false};
  // Compares with the attempt recorded before this call, since applying the credential leaves the
  // map unchanged.
  auto known = QP_TRY(credential_attempt_matches(services, id, applied.digest));
  return RetryAnswer{!known, true, false};
}

std::expected<void, CoreError> remove_deleted_shared_sign_ins(const quillpost_store::Store& store,
                                                              CredentialStore& credentials,
                                                              std::int64_t generation, bool detail_due,
                                                              bool keychain_failed, bool sign_in_waiting) {
  auto meta = store_config::load_configuration_meta(store);
  if (!meta) return std::unexpected(storage_error_to_core(meta.error()));
  if (!meta->enabled) return {};
  // The snapshot is moved out of the inner block so that the reader connection is released before
  // the keychain calls and the later store write.
  std::optional<store_config::Snapshot> records;
  {
    auto reader = quillpost_store::reader_connection(store);
    if (!reader) return std::unexpected(storage_error_to_core(reader.error()));
    auto loaded = store_config::load_configuration_snapshot(reader->db());
    if (!loaded) return std::unexpected(storage_error_to_core(loaded.error()));
    records = std::move(*loaded);
  }
  constexpr std::string_view kDeleted = "deleted/";
  // Record names are ordered, so those with this prefix lie next to each other and the scan can
  // stop at the first one without it. For example, "deleted/42" leads to "account/42", whose
  // settings are needed to rebuild the key; without that record the entry is skipped.
  for (auto it = records->records.lower_bound(std::string(kDeleted));
       it != records->records.end() && it->first.starts_with(kDeleted); ++it) {
    const std::string portable_id = it->first.substr(kDeleted.size());
    auto account = records->records.find("account/" + portable_id);
    if (account == records->records.end()) continue;
    auto settings = QP_TRY(decode_shared_settings(account->second.value_json));
    // Checked for every entry, because the exchange may change between keychain calls. On a change
    // the function ends at once, without writing a detail.
    auto current = QP_TRY(configuration_generation_current(store, generation));
    if (!current) return {};
    detail_due = true;
    const auto key = QP_TRY(shared_password_key(portable_id, settings));
    // A failed removal is remembered rather than returned, so the remaining deleted accounts are
    // still handled.
    if (!credentials.remove_shared_secret(key)) keychain_failed = true;
  }
  // With no deleted account handled and none requested by the caller, the stored detail is left as
  // it is.
  if (!detail_due) return {};
  std::optional<std::string> detail;
  // A keychain failure takes precedence over a waiting sign-in. With neither, an empty detail is
  // passed on.
  if (keychain_failed) {
    detail = std::string(configuration::kKeychainUnavailableDetail);
  } else if (sign_in_waiting) {
    detail = std::string(configuration::kSignInWaitingDetail);
  }
  auto written = configuration::set_credential_detail(store, std::move(detail));
  if (!written) return std::unexpected(storage_error_to_core(written.error()));
  return {};
}

}  // namespace quillpost_core::accounts::shared
