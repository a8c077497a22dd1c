#pragma once
// The local copy of a Google sign-in grant in the keychain.

#include <expected>
#include <string_view>

#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core {
class CredentialStore;
}

namespace quillpost_core::google_oauth {

/// "CredentialStorage" "Could not access the local Google sign-in in the OS keychain.", not retryable.
CoreError keychain_access_error();

/// Writes (or replaces) the grant text under `entry`; blocking. Errors: "CredentialStorage" "Could not
/// access the local Google sign-in in the OS keychain.".
std::expected<void, CoreError> store_local_google_grant(CredentialStore& credentials, std::string_view entry,
                                                        std::string_view grant);

/// Removes the grant under `entry` (a missing one counts as removed); blocking. The removal of an account
/// calls it holding the account's credential lock, which it keeps until the rest of the account's records
/// are gone. Errors: as `store_local_google_grant`.
std::expected<void, CoreError> remove_local_google_grant(CredentialStore& credentials,
                                                         std::string_view entry);

}  // namespace quillpost_core::google_oauth
