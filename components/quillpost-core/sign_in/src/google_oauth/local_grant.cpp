/*
 * Writes and removes a Google grant in the credential store, and replaces a failure of either step
 * with one common keychain error.
 */
#include "quillpost_core/sign_in/google_oauth/local_grant.hpp"

#include "quillpost_core/object/credential_store.hpp"

namespace quillpost_core::google_oauth {

// The sign-in and refresh code return this too, for example when the token lock cannot be taken
// before a store or a removal.
CoreError keychain_access_error() {
  return core_error("CredentialStorage", "Could not access the local Google sign-in in the OS keychain.",
                    false);
}

std::expected<void, CoreError> store_local_google_grant(CredentialStore& credentials, std::string_view entry,
                                                        std::string_view grant) {
  if (!credentials.store_secret(entry, grant)) return std::unexpected(keychain_access_error());
  return {};
}

std::expected<void, CoreError> remove_local_google_grant(CredentialStore& credentials,
                                                         std::string_view entry) {
  if (!credentials.remove_secret(entry)) return std::unexpected(keychain_access_error());
  return {};
}

}  // namespace quillpost_core::google_oauth
