/*
 * Turns rows of the accounts, identities and folders tables into model objects, and creates new
 * account rows. Listing reads accounts first and identities second, then joins them in memory by
 * account id. An account marked in the settings table as being removed drops out of the account
 * and folder listings while its row still exists. Creation draws an id from a counter kept in
 * settings and then inserts the row, both on the connection the caller passes in.
 */
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_platform/result.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "json_text.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::accounts {

namespace {

using quillpost_contracts::identity::LocalId;
namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;

// Reports a value that fits SQLite's 64-bit integer but not the model's narrower field, with
// column and value named so the bad row can be traced.
StoreError out_of_range(std::string_view column, std::int64_t value) {
  return StoreError::sql(
      SqlError{SqlCondition::IntegerOutOfRange, 0, 0,
               "column " + std::string(column) + " value " + std::to_string(value) + " is out of range"});
}

// A null name becomes an empty string, while the reply address and signatures stay null, so
// callers can still tell an unset signature from an empty one.
std::expected<model::Identity, StoreError> identity_from_row(const Statement& row) {
  model::Identity identity;
  auto name = QP_TRY(row.get<std::optional<std::string>>("name"));
  identity.name = name.value_or(std::string());
  auto email = QP_TRY(row.get<std::string>("email"));
  identity.email = std::move(email);
  auto reply_to = QP_TRY(row.get<std::optional<std::string>>("reply_to"));
  identity.reply_to = std::move(reply_to);
  auto html = QP_TRY(row.get<std::optional<std::string>>("signature_html"));
  identity.signature_html = std::move(html);
  auto text = QP_TRY(row.get<std::optional<std::string>>("signature_text"));
  identity.signature_text = std::move(text);
  auto is_default = QP_TRY(row.get<bool>("is_default"));
  identity.is_default = is_default;
  return identity;
}

// The IN test yields 0 or 1, so it outranks sort_order, and id settles ties. The subquery hides
// accounts marked for removal: account 7 is left out while a settings row with key
// 'internal.account_removal.7' exists, whatever its value.
constexpr std::string_view kListAccounts =
    "SELECT * FROM accounts WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
    "key='internal.account_removal.'||accounts.id) ORDER BY "
    "accounts.kind IN (SELECT value FROM json_each(?1)),accounts.sort_order,accounts.id";

// Within an account the default identity comes first and the rest follow by id. list_accounts_on
// appends rows as they arrive, so this clause decides the order of each account's identities.
constexpr std::string_view kListIdentities =
    "SELECT * FROM identities ORDER BY account_id,is_default DESC,id";

}  // namespace

// Looks columns up by name, so the row must carry every column read here, as SELECT * does.
// Identities are not filled in; list_accounts_on adds them.
std::expected<model::Account, StoreError> account_from_row(const Statement& row) {
  model::Account account;
  auto id = QP_TRY(read_id_column(row, "id"));
  account.id = id;
  auto kind = QP_TRY(row.get<std::string>("kind"));
  account.kind = model::stored_account_kind(kind);
  for (auto [column, target] : {std::pair{"display_name", &account.display_name},
                                std::pair{"email", &account.email}, std::pair{"colour", &account.colour}}) {
    auto text = QP_TRY(row.get<std::string>(column));
    *target = std::move(text);
  }
  auto order = QP_TRY(row.get<std::int64_t>("sort_order"));
  // The check has to precede the cast: 2147483648 would otherwise turn into -2147483648 and pass
  // as a valid order.
  if (order < std::numeric_limits<std::int32_t>::min() || order > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(out_of_range("sort_order", order));
  }
  account.order = static_cast<std::int32_t>(order);
  auto window = QP_TRY(read_sync_window_days_column(row));
  // A null column means no limit, while a stored 30 means the last 30 days.
  account.sync_window = window ? model::SyncWindow::last_days(*window) : model::SyncWindow::all();
  auto capabilities =
      QP_TRY(read_json_column<quillpost_contracts::provider::CapabilitySet>(row, "capabilities_json"));
  account.capabilities = capabilities.value_or(quillpost_contracts::provider::CapabilitySet{});
  auto credential = QP_TRY(row.get<std::optional<std::string>>("credential_ref"));
  account.credential_ref = std::move(credential);
  auto status = QP_TRY(row.get<std::string>("status"));
  std::optional<std::string> detail;
  // The detail is read only for the error status, so text left in status_detail under another
  // status is ignored.
  if (status == "error") {
    auto stored = QP_TRY(row.get<std::optional<std::string>>("status_detail"));
    detail = std::move(stored);
  }
  account.status = model::account_status_from_store(status, detail);
  return account;
}

std::expected<std::vector<model::Account>, StoreError> list_accounts_on(Database& db) {
  std::vector<model::Account> accounts;
  {
    auto stmt = QP_TRY(raw_sql(db).prepare(kListAccounts));
    // Built-in accounts are listed after the ones the user added.
    QP_CHECK(stmt.bind_all(quillpost_contracts::provider::store_texts_where(
        &quillpost_contracts::provider::AccountKindBehaviour::built_in)));
    for (;;) {
      auto more = QP_TRY(stmt.step());
      if (!more) break;
      auto account = QP_TRY(account_from_row(stmt));
      accounts.push_back(std::move(account));
    }
  }
  std::map<std::int64_t, std::vector<model::Identity>> identities;
  auto stmt = QP_TRY(raw_sql(db).prepare(kListIdentities));
  for (;;) {
    auto more = QP_TRY(stmt.step());
    if (!more) break;
    auto owner = QP_TRY(read_id_column(stmt, "account_id"));
    auto identity = QP_TRY(identity_from_row(stmt));
    identities[owner.value()].push_back(std::move(identity));
  }
  for (auto& account : accounts) {
    // The identity query covers the whole table, so identities of accounts hidden by the first
    // query find no match here and are dropped. An account without identities keeps its empty
    // list.
    auto found = identities.find(account.id.value());
    if (found != identities.end()) account.identities = std::move(found->second);
  }
  return accounts;
}

std::expected<std::vector<model::Account>, StoreError> list_accounts(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  return list_accounts_on(reader.db());
}

std::expected<support::AccountSettings, StoreError> read_account_settings_json(std::string_view text) {
  return read_stored_json<support::AccountSettings>(text);
}

// Takes the higher of the largest id in the table and the stored counter, adds one and saves the
// result as the new counter. With largest id 4 and counter 9 the next id is 10, so ids of deleted
// accounts are not handed out again; with no accounts and no counter it is 1. Reading and saving
// are separate statements and no transaction is opened here, so the caller must hold one to keep
// two creations from drawing the same id.
std::expected<std::int64_t, StoreError> next_account_id(Database& db) {
  constexpr std::string_view kKey = "internal.account_sequence";
  auto largest = QP_TRY(raw_sql(db).query_value<std::int64_t>("SELECT coalesce(max(id),0) FROM accounts"));
  std::int64_t floor = std::max<std::int64_t>(largest, 0);
  auto stored = QP_TRY(setting_value_json(db, kKey));
  if (stored) {
    auto counter = QP_TRY(parse_json_int64(*stored));
    floor = std::max(floor, counter);
  }
  // Tested before adding, because signed overflow is undefined behaviour in C++.
  if (floor == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(StoreError::invalid("Account IDs exhausted"));
  }
  std::int64_t id = floor + 1;
  if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  QP_CHECK(put_setting(db, kKey, std::to_string(id)));
  return id;
}

// Inserts under an id the caller has already chosen. The new account goes to the end of the order:
// after sort orders 0, 1 and 5 it gets 6, and in an empty table max is null, so coalesce gives 0.
// Capabilities start as an empty set.
std::expected<void, StoreError> insert_account_row(Database& db, const support::AccountSettings& settings,
                                                   const std::optional<std::string>& credential_ref,
                                                   std::int64_t id) {
  if (quillpost_contracts::provider::behaviour_of(settings.kind).built_in) {
    return std::unexpected(StoreError::invalid("Local account already exists"));
  }
  QP_CHECK(raw_sql(db).execute(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sync_window_days,settings_json,credential_ref,"
      "capabilities_json,created_at,sort_order) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,unixepoch(),"
      "(SELECT coalesce(max(sort_order)+1,0) FROM accounts))",
      id, model::to_store_text(settings.kind), settings.display_name, settings.email, settings.colour,
      model::sync_window_to_store(settings.sync_window), write_stored_json(settings), credential_ref,
      write_stored_json(quillpost_contracts::provider::CapabilitySet{})));
  return {};
}

std::expected<std::int64_t, StoreError> create_account(Database& db, const support::AccountSettings& settings,
                                                       const std::optional<std::string>& credential_ref) {
  // Refusing a built-in kind before next_account_id runs keeps a rejected request from advancing
  // the stored counter.
  if (quillpost_contracts::provider::behaviour_of(settings.kind).built_in) {
    return std::unexpected(StoreError::invalid("Local account already exists"));
  }
  auto id = next_account_id(db);
  if (!id) return id;
  QP_CHECK(insert_account_row(db, settings, credential_ref, *id));
  return *id;
}

}  // namespace quillpost_store::accounts

namespace quillpost_store {

// Without an account, ?1 is null and the folders of all accounts not being removed are listed.
// Accounts come in the same order as in list_accounts, then unshared folders before shared ones,
// then roles from inbox to outbox; a folder with another role or none ranks last. Folders with
// pending_purge set are left out.
std::expected<std::vector<quillpost_contracts::model::Folder>, StoreError> list_folders(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> account) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(
      raw_sql(reader.db())
          .prepare(
              "SELECT folders.* FROM folders JOIN accounts ON accounts.id=folders.account_id WHERE NOT "
              "EXISTS(SELECT "
              "1 "
              "FROM settings WHERE key='internal.account_removal.'||accounts.id) AND folders.pending_purge "
              "IS NULL "
              "AND "
              "(?1 IS NULL OR account_id=?1) ORDER BY accounts.kind IN (SELECT value FROM json_each(?2)),"
              "accounts.sort_order,accounts.id,"
              "folders.is_shared,CASE role WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN "
              "'trash' "
              "THEN 3 "
              "WHEN 'junk' THEN 4 WHEN 'archive' THEN 5 WHEN 'outbox' THEN 6 ELSE 7 END,name COLLATE "
              "NOCASE"));
  std::optional<std::int64_t> account_id;
  if (account) account_id = account->value();
  QP_CHECK(stmt.bind_all(account_id, quillpost_contracts::provider::store_texts_where(
                                         &quillpost_contracts::provider::AccountKindBehaviour::built_in)));
  std::vector<quillpost_contracts::model::Folder> folders;
  for (;;) {
    auto more = QP_TRY(stmt.step());
    if (!more) break;
    auto folder = QP_TRY(folder_from_row(stmt));
    folders.push_back(std::move(folder));
  }
  return folders;
}

// Looks only for the removal marker, so it also succeeds for an id that has no account.
std::expected<void, StoreError> ensure_account_not_removing(Database& db, std::int64_t account_id) {
  auto marked = QP_TRY(setting_exists(db, std::string(account_removal_prefix) + std::to_string(account_id)));
  if (marked) return std::unexpected(StoreError::conflict("This account is being removed"));
  return {};
}

StoreChange message_change_for(quillpost_contracts::identity::LocalId account,
                               quillpost_contracts::identity::LocalId message) {
  return StoreChange{ChangeScope::Messages, ChangeKind::Changed, account, std::nullopt, {message}};
}

}  // namespace quillpost_store
