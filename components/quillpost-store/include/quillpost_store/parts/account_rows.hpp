#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/store_error.hpp"

/// The stored accounts: how a row becomes an `Account`, the stored settings form, the account
/// order every listing shares, and the creation of remote accounts' rows.
namespace quillpost_store::accounts {

/// The ORDER BY expression of every listing of accounts: Local Folders last, then the user's
/// order, then the id.
inline constexpr std::string_view account_order = "accounts.kind='local',accounts.sort_order,accounts.id";

/// Maps a row of "SELECT * FROM accounts" (identities left empty). An unknown kind reads as
/// Imap, an unknown status as Offline. Errors: `Sql` (`IntegerOutOfRange` for an id below 1, a
/// sort order outside 32 bits or a window outside 0..65535; `ColumnConversion` for missing or
/// mistyped columns and a capability set that does not read).
std::expected<quillpost_contracts::model::Account, StoreError> account_from_row(const Statement& row);

/// Every account not being removed, in account order, each with its identities (default
/// first, then by id), read on the given connection. Errors: `Sql`.
std::expected<std::vector<quillpost_contracts::model::Account>, StoreError> list_accounts_on(Database& db);

/// `list_accounts_on` on a reader connection. Errors: `Sql`, the reader pool's.
std::expected<std::vector<quillpost_contracts::model::Account>, StoreError> list_accounts(const Store& store);

/// Reads the stored settings form: an object of the six members kind, email, display_name,
/// colour, sync_window, endpoints (others ignored), or an array of the six values.
/// Errors: `Json` with the reader's description.
std::expected<quillpost_contracts::support::AccountSettings, StoreError> read_account_settings_json(
    std::string_view text);

/// Hands out the next account id, never reusing one: max(largest row id, the counter
/// "internal.account_sequence") + 1, written back to the counter. Runs inside the caller's
/// transaction. Errors: `Sql`, `Json` (a counter that is not a JSON integer; nothing written),
/// `Invalid` "Account IDs exhausted".
std::expected<std::int64_t, StoreError> next_account_id(Database& db);

/// Inserts the row of a remote account with the given id, after every other account in sort
/// order, status 'offline' and an empty capability set. Errors: `Invalid` "Local account
/// already exists", `Sql` (constraints).
std::expected<void, StoreError> insert_account_row(
    Database& db, const quillpost_contracts::support::AccountSettings& settings,
    const std::optional<std::string>& credential_ref, std::int64_t id);

/// `next_account_id` then `insert_account_row`; the Local kind is refused before an id is
/// taken. Errors: those of both.
std::expected<std::int64_t, StoreError> create_account(
    Database& db, const quillpost_contracts::support::AccountSettings& settings,
    const std::optional<std::string>& credential_ref);

}  // namespace quillpost_store::accounts

namespace quillpost_store {

/// The mail folders of one account, or of every account when none is given, leaving out
/// folders waiting for purge and accounts being removed: accounts in account order, own
/// folders before shared ones, then by role (inbox, drafts, sent, trash, junk, archive,
/// outbox, the rest), then by name without regard to ASCII case. Errors: `Sql`, the reader
/// pool's.
std::expected<std::vector<quillpost_contracts::model::Folder>, StoreError> list_folders(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> account);

/// Refuses work on an account whose removal marker exists, on the caller's connection (inside
/// its transaction, so no marker appears between the check and its writes). An account that
/// does not exist passes. Errors: `Conflict` "This account is being removed", `Sql`.
std::expected<void, StoreError> ensure_account_not_removing(Database& db, std::int64_t account_id);

/// The notice of one changed message: scope messages, the account, no folder, the message id.
StoreChange message_change_for(quillpost_contracts::identity::LocalId account,
                               quillpost_contracts::identity::LocalId message);

}  // namespace quillpost_store
