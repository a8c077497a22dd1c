#pragma once
// Account passwords in the keychain: entry names, per-account locks, storing and reading them.

#include <expected>
#include <memory>
#include <string>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::accounts {

/// The profile key of a data directory: the 64 lowercase hex digits of the SHA-256 of the store's canonical
/// data directory path. Every keychain entry name of the directory begins "quillpost/profile-" + this key.
std::string profile_key(const quillpost_store::Store& store);
/// "quillpost/profile-{profile key}/{account}/credentials-v1", the profile key being the lowercase hex
/// SHA-256 of the store's canonical data directory. Two data directories never share an entry.
std::string account_credential_key(const quillpost_store::Store& store,
                                   quillpost_contracts::identity::LocalId account);

/// The account's credential lock (created on demand, shared while in use). Every read, write and removal of
/// the account's keychain entries holds it.
std::shared_ptr<quillpost_platform::AsyncMutex> credential_lock(
    const CoreServices& services, quillpost_contracts::identity::LocalId account);

/// Stores a password for an existing account and answers the account as it now stands. Errors: those of
/// `encode_password_record` ("None" too: "Enter a username and password"), "NotFound" "Item not found",
/// "Protocol" "Local Folders needs no credentials", the keychain's, the converted store errors, "Credential
/// worker stopped". A keychain entry whose account vanished meanwhile is removed again.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>>
store_account_credentials(CoreServices services, quillpost_contracts::support::Credentials credentials,
                          quillpost_contracts::identity::LocalId account);

/// The credentials an account connects with, under its credential lock: "None" for Microsoft, Google and
/// Local Folders accounts; otherwise the decoded keychain record. Errors: "NotFound", "Auth" "Sign in
/// required" (no usable entry, or a reference to another data directory's entry), "Protocol" "Stored
/// credentials could not be decoded; sign in again", the keychain's, "Credential worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::support::Credentials, CoreError>>
load_account_credentials(CoreServices services, quillpost_contracts::identity::LocalId account);

/// The read step of `load_account_credentials`; blocking, for the blocking pool, the lock held by the caller.
std::expected<quillpost_contracts::support::Credentials, CoreError> read_account_credentials(
    const CoreServices& services, quillpost_contracts::identity::LocalId account);

/// Writes a new account: checks the settings and credentials, inserts the row, stores the password in the
/// keychain and sets the row's reference to it; a failure undoes what it can (the row is removed when the
/// keychain refuses the password, the entry when the reference cannot be set). With a profile selection
/// the choice is checked first, an account id is reserved, the password stored under it, and the row is
/// inserted with its reference and its profiles in one write (the entry is removed again when that write
/// fails; a reserved id is used up either way). Errors: the checks', the selection's ("Choose different
/// profiles", "You can create up to 64 profiles", "Profile creation request changed. Try adding the account
/// again." ...), the converted store errors, the keychain's, "Account worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>> save_new_account(
    CoreServices services, quillpost_contracts::support::AccountSettings settings,
    quillpost_contracts::support::Credentials credentials,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles = std::nullopt);

/// New credentials and a profile selection for an existing account: under its credential lock, checks the
/// selection and the account, keeps the secret stored now, writes the new one, then sets the reference and
/// joins the profiles in one write; when that write fails the old secret is put back (or the new entry
/// removed when there was none or the account is gone). Errors: those of `encode_password_record`, the
/// selection's, "NotFound" "Item not found", the keychain's, the converted store errors, "Credential worker
/// stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>>
replace_account_credentials(CoreServices services, quillpost_contracts::identity::LocalId account,
                            quillpost_contracts::support::Credentials credentials,
                            quillpost_contracts::model::AccountProfileSelection profiles);

}  // namespace quillpost_core::accounts
