#include "quillpost_store/parts/local_folders_account.hpp"
#include "quillpost_platform/result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::accounts {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::CapabilitySet;

struct LocalFolder {
  std::string_view name;
  std::string_view role;
};

constexpr std::array<LocalFolder, 6> kFolders{{{"Inbox", "inbox"},
                                               {"Drafts", "drafts"},
                                               {"Sent", "sent"},
                                               {"Trash", "trash"},
                                               {"Archive", "archive"},
                                               {"Outbox", "outbox"}}};

StoreError not_positive() { return StoreError::invalid("ID must be a positive SQLite row ID"); }

// Creates the account or finds it (bringing its recorded capability set up to `capabilities`); the flag
// says whether anything was written now.
std::expected<std::pair<std::int64_t, bool>, StoreError> ensure_in_transaction(
    Database& db, const quillpost_contracts::provider::CapabilitySet& capabilities) {
  auto existing = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      "SELECT id FROM accounts WHERE kind IN (SELECT value FROM json_each(?1))",
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::built_in)));
  if (existing) {
    const std::int64_t id = *existing;
    if (id < 1) return std::unexpected(not_positive());
    auto stored = QP_TRY(raw_sql(db).query_value<std::optional<std::string>>(
        "SELECT capabilities_json FROM accounts WHERE id=?1", id));
    // A store made before the account's set was known holds an empty or older one: the given set
    // replaces it, as nothing but this call ever records it. An unreadable set is replaced too.
    auto recorded = stored ? read_capability_set_json(*stored) : std::expected<CapabilitySet, StoreError>{};
    if (recorded && *recorded == capabilities) return std::pair{id, false};
    QP_CHECK(raw_sql(db).execute("UPDATE accounts SET capabilities_json=?2 WHERE id=?1", id,
                                 write_stored_json(capabilities)));
    return std::pair{id, true};
  }
  // The id comes from the account sequence like every other account's, so an id that a
  // removed account held (and that settings keys or configuration links may still name) is
  // never given to Local Folders.
  auto account = QP_TRY(accounts::next_account_id(db));
  if (account < 1) return std::unexpected(not_positive());
  QP_CHECK(raw_sql(db).execute(
      "INSERT INTO "
      "accounts(id,kind,display_name,email,colour,settings_json,capabilities_json,status,created_at) "
      "VALUES(?1,'local','Local Folders','','#185b94','{}',?2,'connected',unixepoch())",
      account, write_stored_json(capabilities)));
  for (const auto& folder : kFolders) {
    auto id = QP_TRY(next_local_id(db, LocalIdKind::Folder, 1));
    if (id < 1) return std::unexpected(not_positive());
    QP_CHECK(raw_sql(db).execute(
        "INSERT INTO folders(id,account_id,name,full_path,role,remote_id) VALUES(?1,?2,?3,?3,?4,?4)", id,
        account, folder.name, folder.role));
  }
  // The calendar and the address book take their ids from the never-reused allocator too.
  auto calendar_id = QP_TRY(next_local_row_id(db, LocalIdKind::Calendar));
  QP_CHECK(
      raw_sql(db).execute("INSERT INTO calendars(id,account_id,name,colour,remote_id,is_default) "
                          "VALUES(?1,?2,'Calendar','#185b94','calendar',1)",
                          calendar_id, account));
  auto addressbook_id = QP_TRY(next_local_row_id(db, LocalIdKind::AddressBook));
  QP_CHECK(
      raw_sql(db).execute("INSERT INTO addressbooks(id,account_id,name,remote_id,is_default) "
                          "VALUES(?1,?2,'Contacts','contacts',1)",
                          addressbook_id, account));
  return std::pair{account, true};
}

}  // namespace

std::expected<LocalId, StoreError> ensure_local_folders_account(
    const Store& store, const quillpost_contracts::provider::CapabilitySet& capabilities) {
  std::int64_t account = 0;
  {
    auto writer = QP_TRY(writer_connection(store));
    Database& db = writer.db();
    if (auto begun = begin_immediate(db); !begun) {
      rollback_if_in_transaction(db);
      return std::unexpected(begun.error());
    }
    auto ensured = ensure_in_transaction(db, capabilities);
    if (!ensured || !ensured->second) {
      // Nothing was written when the account already existed; a failure undoes a half-made one.
      rollback_if_in_transaction(db);
      if (!ensured) return std::unexpected(ensured.error());
      return LocalId::from_row(ensured->first);
    }
    QP_CHECK(commit_transaction(db));
    account = ensured->first;
  }
  auto id = LocalId::from_row(account);
  notify_account_changed(store, id);
  return id;
}

}  // namespace quillpost_store::accounts
