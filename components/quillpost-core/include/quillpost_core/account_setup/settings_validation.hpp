#pragma once
// Checks of account settings before they are saved or their connection is tried.

#include <expected>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/core_error.hpp"

namespace quillpost_core::account_setup {

/// Pure checks, the first failing rule deciding (all "Protocol", not retryable): kind Local "Local Folders
/// already exists"; an address without "@" or with a control character "Enter a valid email address";
/// then each endpoint in key order: "allow_unencrypted" present unless it is exactly "true" on an IMAP or
/// POP3 account "Invalid unencrypted connection allowance"; any other value not an absolute URL "Invalid
/// server URL"; a scheme other than https/imaps/pop3s/smtps/imap+starttls/pop3+starttls/smtp+starttls
/// (the plain imap/pop3/smtp only under their own key of an IMAP or POP3 account whose allowance is in
/// effect), a user name, password, query or fragment, or no host "Server URLs must use TLS and contain no
/// credentials or query secrets".
std::expected<void, CoreError> validate_account_settings(
    const quillpost_contracts::support::AccountSettings& settings);

/// `validate_account_settings` on a copy whose host-form keys ("imap_host", "pop3_host", "smtp_host")
/// are replaced by placeholder TLS URLs; a host key on a kind it does not belong to fails with "Server
/// hostname does not match the account type".
std::expected<void, CoreError> check_server_hosts(
    const quillpost_contracts::support::AccountSettings& settings);

/// The settings a server confirmed, with the unencrypted allowance taken from what the user entered on
/// this device (never from the server's or another device's answer).
quillpost_contracts::support::AccountSettings keep_user_allowance(
    quillpost_contracts::support::AccountSettings confirmed,
    const quillpost_contracts::support::AccountSettings& entered);

}  // namespace quillpost_core::account_setup
