#include "quillpost_store/account_rows.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "json_text.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/local_ids.hpp"
#include "quillpost_store/row_mapping.hpp"
#include "quillpost_store/settings.hpp"
#include "quillpost_store/stored_json.hpp"
#include "quillpost_store/writer_connection.hpp"

namespace quillpost_store::accounts {

namespace {

using quillpost_contracts::identity::LocalId;
namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;

StoreError out_of_range(std::string_view column, std::int64_t value) {
  return StoreError::sql(
      SqlError{SqlCondition::IntegerOutOfRange, 0, 0,
               "column " + std::string(column) + " value " + std::to_string(value) + " is out of range"});
}

std::expected<model::Identity, StoreError> identity_from_row(const Statement& row) {
  model::Identity identity;
  auto name = row.get<std::optional<std::string>>("name");
  if (!name) return std::unexpected(name.error());
  identity.name = name->value_or(std::string());
  auto email = row.get<std::string>("email");
  if (!email) return std::unexpected(email.error());
  identity.email = std::move(*email);
  auto reply_to = row.get<std::optional<std::string>>("reply_to");
  if (!reply_to) return std::unexpected(reply_to.error());
  identity.reply_to = std::move(*reply_to);
  auto html = row.get<std::optional<std::string>>("signature_html");
  if (!html) return std::unexpected(html.error());
  identity.signature_html = std::move(*html);
  auto text = row.get<std::optional<std::string>>("signature_text");
  if (!text) return std::unexpected(text.error());
  identity.signature_text = std::move(*text);
  auto is_default = row.get<bool>("is_default");
  if (!is_default) return std::unexpected(is_default.error());
  identity.is_default = *is_default;
  return identity;
}

constexpr std::string_view kListAccounts =
    "SELECT * FROM accounts WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
    "key='internal.account_removal.'||accounts.id) ORDER BY "
    "accounts.kind IN (SELECT value FROM json_each(?1)),accounts.sort_order,accounts.id";

constexpr std::string_view kListIdentities =
    "SELECT * FROM identities ORDER BY account_id,is_default DESC,id";

}  // namespace

std::expected<model::Account, StoreError> account_from_row(const Statement& row) {
  model::Account account;
  auto id = read_id_column(row, "id");
  if (!id) return std::unexpected(id.error());
  account.id = *id;
  auto kind = row.get<std::string>("kind");
  if (!kind) return std::unexpected(kind.error());
  account.kind = model::stored_account_kind(*kind);
  for (auto [column, target] : {std::pair{"display_name", &account.display_name},
                                std::pair{"email", &account.email}, std::pair{"colour", &account.colour}}) {
    auto text = row.get<std::string>(column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto order = row.get<std::int64_t>("sort_order");
  if (!order) return std::unexpected(order.error());
  if (*order < std::numeric_limits<std::int32_t>::min() ||
      *order > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(out_of_range("sort_order", *order));
  }
  account.order = static_cast<std::int32_t>(*order);
  auto window = row.get<std::optional<std::int64_t>>("sync_window_days");
  if (!window) return std::unexpected(window.error());
  if (!*window) {
    account.sync_window = model::SyncWindow::all();
  } else if (**window < 0 || **window > 65535) {
    return std::unexpected(out_of_range("sync_window_days", **window));
  } else {
    account.sync_window = model::SyncWindow::last_days(static_cast<std::uint16_t>(**window));
  }
  auto capabilities =
      read_json_column<quillpost_contracts::provider::CapabilitySet>(row, "capabilities_json");
  if (!capabilities) return std::unexpected(capabilities.error());
  account.capabilities = capabilities->value_or(quillpost_contracts::provider::CapabilitySet{});
  auto credential = row.get<std::optional<std::string>>("credential_ref");
  if (!credential) return std::unexpected(credential.error());
  account.credential_ref = std::move(*credential);
  auto status = row.get<std::string>("status");
  if (!status) return std::unexpected(status.error());
  std::optional<std::string> detail;
  if (*status == "error") {
    auto stored = row.get<std::optional<std::string>>("status_detail");
    if (!stored) return std::unexpected(stored.error());
    detail = std::move(*stored);
  }
  account.status = model::account_status_from_store(*status, detail);
  return account;
}

std::expected<std::vector<model::Account>, StoreError> list_accounts_on(Database& db) {
  std::vector<model::Account> accounts;
  {
    auto stmt = db.prepare(kListAccounts);
    if (!stmt) return std::unexpected(stmt.error());
    // Built-in accounts are listed after the ones the user added.
    if (auto bound = stmt->bind_all(quillpost_contracts::provider::store_texts_where(
            &quillpost_contracts::provider::AccountKindBehaviour::built_in));
        !bound)
      return std::unexpected(bound.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto account = account_from_row(*stmt);
      if (!account) return std::unexpected(account.error());
      accounts.push_back(std::move(*account));
    }
  }
  std::map<std::int64_t, std::vector<model::Identity>> identities;
  auto stmt = db.prepare(kListIdentities);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto owner = read_id_column(*stmt, "account_id");
    if (!owner) return std::unexpected(owner.error());
    auto identity = identity_from_row(*stmt);
    if (!identity) return std::unexpected(identity.error());
    identities[owner->value()].push_back(std::move(*identity));
  }
  for (auto& account : accounts) {
    auto found = identities.find(account.id.value());
    if (found != identities.end()) account.identities = std::move(found->second);
  }
  return accounts;
}

std::expected<std::vector<model::Account>, StoreError> list_accounts(const Store& store) {
  auto reader = reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  return list_accounts_on(reader->db());
}

std::expected<support::AccountSettings, StoreError> read_account_settings_json(std::string_view text) {
  return read_stored_json<support::AccountSettings>(text);
}

std::expected<std::int64_t, StoreError> next_account_id(Database& db) {
  constexpr std::string_view kKey = "internal.account_sequence";
  auto largest = db.query_value<std::int64_t>("SELECT coalesce(max(id),0) FROM accounts");
  if (!largest) return std::unexpected(largest.error());
  std::int64_t floor = std::max<std::int64_t>(*largest, 0);
  auto stored = setting_value_json(db, kKey);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    auto counter = parse_json_int64(**stored);
    if (!counter) return std::unexpected(counter.error());
    floor = std::max(floor, *counter);
  }
  if (floor == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(StoreError::invalid("Account IDs exhausted"));
  }
  std::int64_t id = floor + 1;
  if (id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  if (auto written = put_setting(db, kKey, std::to_string(id)); !written)
    return std::unexpected(written.error());
  return id;
}

std::expected<void, StoreError> insert_account_row(Database& db, const support::AccountSettings& settings,
                                                   const std::optional<std::string>& credential_ref,
                                                   std::int64_t id) {
  if (quillpost_contracts::provider::behaviour_of(settings.kind).built_in) {
    return std::unexpected(StoreError::invalid("Local account already exists"));
  }
  auto inserted = db.execute(
      "INSERT INTO accounts(id,kind,display_name,email,colour,sync_window_days,settings_json,credential_ref,"
      "capabilities_json,created_at,sort_order) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,unixepoch(),"
      "(SELECT coalesce(max(sort_order)+1,0) FROM accounts))",
      id, model::to_store_text(settings.kind), settings.display_name, settings.email, settings.colour,
      model::sync_window_to_store(settings.sync_window), write_stored_json(settings), credential_ref,
      write_stored_json(quillpost_contracts::provider::CapabilitySet{}));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::expected<std::int64_t, StoreError> create_account(Database& db, const support::AccountSettings& settings,
                                                       const std::optional<std::string>& credential_ref) {
  if (quillpost_contracts::provider::behaviour_of(settings.kind).built_in) {
    return std::unexpected(StoreError::invalid("Local account already exists"));
  }
  auto id = next_account_id(db);
  if (!id) return id;
  if (auto inserted = insert_account_row(db, settings, credential_ref, *id); !inserted) {
    return std::unexpected(inserted.error());
  }
  return *id;
}

}  // namespace quillpost_store::accounts

namespace quillpost_store {

std::expected<std::vector<quillpost_contracts::model::Folder>, StoreError> list_folders(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> account) {
  auto reader = reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  auto stmt = reader->db().prepare(
      "SELECT folders.* FROM folders JOIN accounts ON accounts.id=folders.account_id WHERE NOT EXISTS(SELECT "
      "1 "
      "FROM settings WHERE key='internal.account_removal.'||accounts.id) AND folders.pending_purge IS NULL "
      "AND "
      "(?1 IS NULL OR account_id=?1) ORDER BY accounts.kind IN (SELECT value FROM json_each(?2)),"
      "accounts.sort_order,accounts.id,"
      "folders.is_shared,CASE role WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN 'trash' "
      "THEN 3 "
      "WHEN 'junk' THEN 4 WHEN 'archive' THEN 5 WHEN 'outbox' THEN 6 ELSE 7 END,name COLLATE NOCASE");
  if (!stmt) return std::unexpected(stmt.error());
  std::optional<std::int64_t> account_id;
  if (account) account_id = account->value();
  if (auto bound =
          stmt->bind_all(account_id, quillpost_contracts::provider::store_texts_where(
                                         &quillpost_contracts::provider::AccountKindBehaviour::built_in));
      !bound)
    return std::unexpected(bound.error());
  std::vector<quillpost_contracts::model::Folder> folders;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto folder = folder_from_row(*stmt);
    if (!folder) return std::unexpected(folder.error());
    folders.push_back(std::move(*folder));
  }
  return folders;
}

std::expected<void, StoreError> ensure_account_not_removing(Database& db, std::int64_t account_id) {
  auto marked = setting_exists(db, std::string(account_removal_prefix) + std::to_string(account_id));
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return std::unexpected(StoreError::conflict("This account is being removed"));
  return {};
}

StoreChange message_change_for(quillpost_contracts::identity::LocalId account,
                               quillpost_contracts::identity::LocalId message) {
  return StoreChange{ChangeScope::Messages, ChangeKind::Changed, account, std::nullopt, {message}};
}

}  // namespace quillpost_store
