#pragma once
// The account services that the clean-up of removed accounts uses: the stored account list and the
// final purge of an account whose messages are gone.

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::accounts {

/// The stored accounts (those being removed left out), read in one task on the blocking pool.
/// Errors: "Protocol" "Account worker stopped", the converted store errors.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Account>, CoreError>>
list_accounts_blocking(CoreServices services);

/// Forgets the sign-in grants of the removed `account` whose identity records go with its row (see
/// `AccountServices::identity_goes_with_account_row`): run before any of the account's local data is
/// purged, holding the locks `purge_removed_account` holds. Errors: "Protocol" "Credential access
/// unavailable"; those of the kinds' `forget_sign_in`.
boost::asio::awaitable<std::expected<void, CoreError>> remove_row_bound_sign_ins(
    CoreServices services, quillpost_contracts::identity::LocalId account);

/// The last step of an account's erasure. Holding the sign-in locks of the kinds with services and then
/// the account's credential lock: removes what is left of the account in the store with its row
/// (nothing to do when the clean-up's last purge step already did it), removes its password entry
/// from the keychain (a missing entry counts as removed), forgets the grants whose identity records
/// outlive the row, then deletes the content that nothing references any more and finally the account's
/// removal mark. Errors: "Protocol" "Account worker stopped", "Account cleanup worker stopped",
/// "Credential access unavailable"; the converted store errors ("Conflict" "Local Folders cannot be
/// removed", "NotFound" for an account that is neither stored nor marked, "Busy" ...); the keychain's;
/// those of the kinds' `forget_sign_in`. A failure leaves the mark.
boost::asio::awaitable<std::expected<void, CoreError>> purge_removed_account(
    CoreServices services, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core::accounts
