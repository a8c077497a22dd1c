#pragma once
// Passwords shared between the user's devices: the shared entry of an account, publishing a local password
// to the shared keychain and taking a shared one over, the register of the password each account last
// connected with, and the per-account step of the credential retry. Everything here blocks: run it on the
// blocking pool. A credential store without a shared keychain (the desktop keychain) makes every step a
// no-op.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::accounts::shared {

/// SHA-256 of a password record text.
using CredentialDigest = std::array<std::uint8_t, 32>;

/// Largest shared sign-in accepted, in bytes.
inline constexpr std::size_t kMaxSharedSignInBytes = 65536;

struct AppliedCredential {
  /// A shared password was copied into, or confirmed in, the local entry, or the local one published.
  bool applied = false;
  /// The digest of the applied record text; zero when nothing was applied.
  CredentialDigest digest{};
};

/// The server identity text of shared settings: the compact JSON array [kind, email, endpoints].
std::string shared_identity_text(const quillpost_contracts::support::AccountSettings& settings);

/// "quillpost/account-{portable id}/{SHA-256 hex of the identity text}/password-v1". Display name, colour
/// and sync window are not part of it. Errors: "Protocol" "Could not identify the shared account".
std::expected<std::string, CoreError> shared_password_key(
    std::string_view portable_id, const quillpost_contracts::support::AccountSettings& settings);

/// Accepts a sign-in read from the shared keychain. Errors: "Protocol" "Shared sign-in is too large; sign
/// in again" (over 65536 bytes, not decoded), "Protocol" "Shared sign-in could not be read; sign in again"
/// (undecodable, another version, an empty user name or password).
std::expected<void, CoreError> check_shared_sign_in(std::string_view bytes);

/// "Protocol" "Invalid shared account identity", not retryable.
CoreError invalid_shared_identity();

/// Publishes the account's local password to the shared keychain, or takes the shared one over into the
/// local entry, while the exchange is on and of the generation read at the start. Writes under the
/// caller's credential lock of the account. Errors: the credential store's, the shared checks',
/// "Invalid shared account identity", the converted store errors.
std::expected<AppliedCredential, CoreError> apply_shared_credential(
    const CoreServices& services, const quillpost_contracts::model::Account& account);

/// Whether the register holds exactly `digest` for the account.
std::expected<bool, CoreError> credential_attempt_matches(const CoreServices& services,
                                                          quillpost_contracts::identity::LocalId account,
                                                          const CredentialDigest& digest);
/// Records the digest of `secret` as the account's last successful read, only where a shared keychain
/// exists.
std::expected<void, CoreError> record_credential_attempt(const CoreServices& services,
                                                         quillpost_contracts::identity::LocalId account,
                                                         std::string_view secret);
/// Forgets the account's last successful read.
std::expected<void, CoreError> forget_credential_attempt(const CoreServices& services,
                                                         quillpost_contracts::identity::LocalId account);
/// Forgets every account not in `listed` (ascending or not).
void prune_credential_attempts(const CoreServices& services,
                               const std::vector<quillpost_contracts::identity::LocalId>& listed);

/// What the retry's account step found.
struct RetryAnswer {
  bool reconnect = false;
  /// The account takes part in credential sharing.
  bool took_part = false;
  /// The account waits for its sign-in to arrive from another device.
  bool waiting = false;
  friend bool operator==(const RetryAnswer&, const RetryAnswer&) = default;
};

/// The credential retry's step for one account, under its credential lock: applies the shared credential
/// when the account needs it (its password not yet published, no local password, or signed out) and says
/// whether to reconnect it (signed out and offered a password it has not read yet). Errors: those of
/// `apply_shared_credential`, the converted store errors.
std::expected<RetryAnswer, CoreError> retry_account_credential(
    const CoreServices& services, quillpost_contracts::identity::LocalId account);

/// Removes the shared sign-ins of accounts another device deleted and writes the credential detail (the
/// keychain text when `keychain_failed` or a removal failed, else the waiting text when `sign_in_waiting`,
/// else nothing) when `detail_due` or a removal was asked. A changed generation ends it quietly. Errors:
/// "Invalid shared account identity", the converted store errors.
std::expected<void, CoreError> remove_deleted_shared_sign_ins(const quillpost_store::Store& store,
                                                              CredentialStore& credentials,
                                                              std::int64_t generation, bool detail_due,
                                                              bool keychain_failed, bool sign_in_waiting);

}  // namespace quillpost_core::accounts::shared
