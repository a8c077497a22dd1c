#pragma once
// Checks of account settings before they are saved or their connection is tried.

#include <expected>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::account_setup {

/// The settings check of the contracts (`quillpost_contracts::support::check_account_settings`) with
/// server URLs only: a host-form key is checked as a URL like any other. All failures "Protocol", not
/// retryable, the first failing rule deciding: "Local Folders already exists", "Enter a valid email
/// address", then each endpoint in key order "Invalid unencrypted connection allowance", "Invalid server
/// URL", "Server URLs must use TLS and contain no credentials or query secrets".
std::expected<void, CoreError> validate_account_settings(
    const quillpost_contracts::support::AccountSettings& settings);

/// The same check for settings whose connection is to be tried: a host-form key ("imap_host",
/// "pop3_host", "smtp_host") on a kind it does not belong to fails first with "Server hostname does not
/// match the account type"; one that fits stands for its server, whose URL key is then not looked at,
/// and the host name itself is left to the connection.
std::expected<void, CoreError> check_server_hosts(
    const quillpost_contracts::support::AccountSettings& settings);

/// The settings a server confirmed, with the unencrypted allowance taken from what the user entered on
/// this device (never from the server's or another device's answer).
quillpost_contracts::support::AccountSettings keep_user_allowance(
    quillpost_contracts::support::AccountSettings confirmed,
    const quillpost_contracts::support::AccountSettings& entered);

}  // namespace quillpost_core::account_setup
