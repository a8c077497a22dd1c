#pragma once
// Changing an account that exists: its name, colour, offline period, place in the list or credentials.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core {

/// One kind of change per call, read strictly from the command's JSON.
struct AccountPatch {
  std::optional<std::uint32_t> order;
  std::optional<quillpost_contracts::support::Credentials> credentials;
  std::optional<std::string> display_name;
  std::optional<std::string> colour;
  std::optional<quillpost_contracts::model::SyncWindow> sync_window;
};

/// Reads and checks a patch before any effect. Errors ("Protocol"): "Provide account settings to update"
/// (not an object), "Provide non-null account settings to update" (empty, or a null member), "Provide valid
/// account settings or credentials" (unknown member or wrong form), "Save account settings separately from
/// sign-in credentials", "Save account order separately from account settings".
std::expected<AccountPatch, CoreError> read_account_patch(const quillpost_contracts::model::JsonValue& patch);

/// Applies the patch: the reorder or the settings change in one store write, or the credential change
/// (removed-elsewhere check, connection check with the stored settings, keychain, reconnect). A new offline
/// period takes the account's outbound lock without waiting. Once new credentials are stored the change
/// has succeeded: a reconnect that cannot be requested is written to the account's status instead.
/// Errors: those of `read_account_patch`, the store's refusals converted ("Busy" while sending or a
/// transfer of the account holds its outbound lock), the connection check's, the keychain's.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>> update_account(
    Core core, quillpost_contracts::identity::LocalId account, quillpost_contracts::model::JsonValue patch);

/// Stores the text signature of the account's identity with that exact address and clears its HTML
/// signature; answers the account as it now stands (one storage task). Errors: "Protocol" "Enter a
/// signature of up to 16 KiB" (over 16384 bytes, or a control character other than tab and line feed),
/// "NotFound" "Item not found" (no such identity, or the Local Folders account), the converted store
/// errors, "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Account, CoreError>> set_identity_signature(
    Core core, quillpost_contracts::identity::LocalId account, std::string identity_email,
    std::string signature_text);

/// The stored settings of an account that exists and is not being removed (one storage task). Errors:
/// "NotFound" "Item not found" (no such account, or it is being removed), the converted store errors,
/// "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::support::AccountSettings, CoreError>>
load_account_settings(Core core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core
