#pragma once
// The stored form of an account password in the keychain.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::account_setup {

/// The record text for a password, none for "None". Written as {"version":1,"username":...,"password":...}
/// without white space. Errors: "Unsupported" "Not supported: OAuth account setup" for an access token;
/// "Protocol" "Enter a username and password" for a blank user name (after trimming white space), a
/// control character in it, or an empty password.
std::expected<std::optional<std::string>, CoreError> encode_password_record(
    const quillpost_contracts::support::Credentials& credentials);

/// The same checks without keeping the text; "None" fails with "Enter a username and password".
std::expected<void, CoreError> check_credentials(
    const quillpost_contracts::support::Credentials& credentials);

/// Reads a stored record (an object with the three members in any order, or an array of the three
/// values). Errors: "Protocol" "Stored credentials could not be decoded; sign in again"; "Auth" "Sign in
/// required" for a version other than 1 or an empty user name or password.
std::expected<quillpost_contracts::support::Credentials, CoreError> decode_password_record(
    std::string_view text);

}  // namespace quillpost_core::account_setup
