#pragma once
// Guided account setup: check the connection, honour cancellation, save, reconnect.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_contracts::provider {
class AccountProvider;
}

namespace quillpost_core::scheduler {

/// Checks settings and credentials against the server within 60 seconds: the host and credential checks,
/// a provider from the factory verifying them, the confirmed settings validated again and required to keep
/// the kind and address. The unencrypted allowance of the result is always the one the user entered.
/// Stores nothing. Errors: the checks', the provider's converted, "Network" "Network unavailable:
/// Connection check timed out. Check the server address and try again." after 60 s, "Protocol" "Account
/// verification changed its identity".
boost::asio::awaitable<std::expected<quillpost_contracts::support::AccountSettings, CoreError>>
verify_account_connection(Core core, quillpost_contracts::support::AccountSettings settings,
                          quillpost_contracts::support::Credentials credentials);

}  // namespace quillpost_core::scheduler

namespace quillpost_core::account_setup {

/// Checks a profile choice against the store before anything is written, in one storage task: distinct
/// existing profiles, at most 64, and a well-formed new profile. Errors: "Protocol" "Choose different
/// profiles" and the other refusals of the choice, "NotFound" "Item not found", "Storage worker stopped".
boost::asio::awaitable<std::expected<void, CoreError>> check_profile_selection(
    Core core, quillpost_contracts::model::AccountProfileSelection selection);

/// The existing account that these settings describe: the first listed account of the same kind and
/// address (ASCII letters in either case) whose stored endpoints equal the given ones, key for key and
/// byte for byte; display name, colour and sync window are not compared. Errors: the store's.
std::expected<std::optional<quillpost_contracts::identity::LocalId>, quillpost_store::StoreError>
find_matching_account(const quillpost_store::Store& store,
                      const quillpost_contracts::support::AccountSettings& settings);

/// The command behind `accounts.setup`: begins the attempt, checks the connection (racing the attempt's
/// cancel signal), finds a stored account that the confirmed settings describe, commits the attempt, then
/// stores a new account or the new credentials of the given or matching one, reconnects it and answers it.
/// A cancel before the commit saves nothing. A reconnect that fails is the answer, although the account
/// and its credentials stay stored. Errors: the attempt's, "Protocol" "Provide account
/// settings", "Unsupported" "Not supported: Use the supported account sign-in route" (also for Local Folders
/// given as the account), "NotFound" (a given account that does not exist or is being removed), the
/// connection check's, the search's, the storing step's, the reconnect's. A profile selection is checked
/// before the attempt begins and applied in the write that stores the account (a new one, or the new
/// credentials of an existing one).
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>> run_account_setup(
    Core core, std::string attempt_id, std::optional<quillpost_contracts::identity::LocalId> account,
    std::optional<quillpost_contracts::support::AccountSettings> settings,
    quillpost_contracts::support::Credentials credentials,
    std::optional<quillpost_contracts::model::AccountProfileSelection> profiles = std::nullopt);

/// The live session of a connected account. Errors: "Network" "Connect this account before using this
/// server feature." (retryable), the scheduler's.
std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
require_account_session(const Core& core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core::account_setup
