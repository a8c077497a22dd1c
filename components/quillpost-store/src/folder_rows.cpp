/*
 * Looks up, creates, renames and deletes folders, and switches syncing for shared ones. Lookups go
 * through a reader connection, changes through a write transaction that also queues a folder
 * notice. A folder stores its whole path next to its name, joined with '/', so names may not
 * contain that character, creation builds the path from the parent's, and a rename must rewrite
 * the paths of everything beneath it. Role folders can be neither renamed nor deleted here.
 */
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include "mail_rows_internal.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/row_mapping.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;

namespace {

// Decodes one UTF-8 code point (malformed bytes stand for themselves).
char32_t decode(std::string_view s, std::size_t& i) {
  // The caller must keep i below the size. A sequence cut off by the end of the text fails the
  // length checks and falls through to the single byte at the bottom, so i always moves on and a
  // loop over the text ends. For example C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  auto b = static_cast<unsigned char>(s[i]);
  auto c = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
  if (b >= 0xc0 && b < 0xe0 && i + 1 < s.size()) {
    char32_t v = (static_cast<char32_t>(b & 0x1f) << 6) | c(1);
    i += 2;
    return v;
  }
  if (b >= 0xe0 && b < 0xf0 && i + 2 < s.size()) {
    char32_t v = (static_cast<char32_t>(b & 0x0f) << 12) | (c(1) << 6) | c(2);
    i += 3;
    return v;
  }
  if (b >= 0xf0 && i + 3 < s.size()) {
    char32_t v = (static_cast<char32_t>(b & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    i += 4;
    return v;
  }
  i += 1;
  return b;
}

// Besides the ASCII blanks this covers wide and no-break spaces, so a name made only of U+3000
// does not count as visible.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The arguments bind to ?1, ?2 and so on in order. Only the first row is read, and no row becomes
// not_found, which is how a missing parent or folder is reported to the callers.
std::expected<model::Folder, StoreError> read_one_folder(Database& db, std::string_view sql, auto... args) {
  auto stmt = QP_TRY(raw_sql(db).prepare(sql));
  QP_CHECK(stmt.bind_all(args...));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(StoreError::not_found());
  return folder_from_row(stmt);
}

StoreChange folder_change(ChangeKind kind, std::int64_t account, std::int64_t folder) {
  return StoreChange{ChangeScope::Folders,
                     kind,
                     LocalId::from_row(account),
                     LocalId::from_row(folder),
                     {LocalId::from_row(folder)}};
}

// Counts the bytes that do not continue a UTF-8 sequence, because SQLite's substr measures text in
// characters, not bytes: "Café" has 5 bytes but counts as 4.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

}  // namespace

// Refuses '/' and control characters anywhere, and needs at least one character that is not a
// space, so an empty name fails too because visible stays false.
bool is_valid_folder_name(std::string_view name) {
  bool visible = false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = decode(name, i);
    if (c == '/' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (!is_space(c)) visible = true;
  }
  return visible;
}

std::expected<model::Folder, StoreError> get_folder(const Store& store, std::int64_t folder_id) {
  auto reader = QP_TRY(reader_connection(store));
  return read_one_folder(reader.db(), "SELECT * FROM folders WHERE id=?1", folder_id);
}

std::expected<model::Folder, StoreError> find_folder_by_remote_id(
    const Store& store, const quillpost_contracts::identity::RemoteRef& remote) {
  auto reader = QP_TRY(reader_connection(store));
  return read_one_folder(reader.db(), "SELECT * FROM folders WHERE account_id=?1 AND remote_id=?2",
                         remote.account_id.value(), remote.remote_id);
}

std::expected<model::Folder, StoreError> create_folder(const Store& store, std::int64_t account_id,
                                                       std::optional<std::int64_t> parent_id,
                                                       std::string_view name) {
  if (!is_valid_folder_name(name))
    return std::unexpected(StoreError::invalid("Folder name is empty or contains a separator"));
  auto created = QP_TRY(run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<std::int64_t, StoreError> {
        std::string full_path(name);
        if (parent_id) {
          auto parent = QP_TRY(read_one_folder(db, "SELECT * FROM folders WHERE id=?1 AND account_id=?2",
                                               *parent_id, account_id));
          if (parent.is_virtual)
            return std::unexpected(StoreError::invalid("Cannot create a child of a virtual folder"));
          full_path = parent.full_path + "/" + full_path;
        }
        auto taken = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
            "SELECT id FROM folders WHERE account_id=?1 AND full_path=?2", account_id, full_path));
        if (taken) return std::unexpected(StoreError::conflict("Folder already exists"));
        auto id = next_local_row_id(db, LocalIdKind::Folder);
        if (!id) return id;
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO folders(id,account_id,parent_id,name,full_path) VALUES(?1,?2,?3,?4,?5)", *id,
            account_id, parent_id, name, full_path));
        // The folder's own row id also serves as its remote id, so row 42 gets "42" and
        // find_folder_by_remote_id can find it.
        QP_CHECK(
            raw_sql(db).execute("UPDATE folders SET remote_id=?1 WHERE id=?2", std::to_string(*id), *id));
        changes.push_back(folder_change(ChangeKind::Changed, account_id, *id));
        return *id;
      }));
  // Read back only after the transaction has ended, so that the separate reader connection sees
  // the new row.
  return get_folder(store, created);
}

std::expected<void, StoreError> rename_folder(const Store& store, std::int64_t folder_id,
                                              std::string_view name) {
  if (!is_valid_folder_name(name))
    return std::unexpected(StoreError::invalid("Folder name is empty or contains a separator"));
  auto folder = QP_TRY(get_folder(store, folder_id));
  if (folder.role) return std::unexpected(StoreError::conflict("Role folders cannot be renamed"));
  const std::string old_path = folder.full_path;
  // Only the last path segment changes: "Work/Old" renamed to "New" becomes "Work/New", while a
  // path without a slash is replaced whole.
  auto cut = old_path.rfind('/');
  const std::string new_path =
      cut == std::string::npos ? std::string(name) : old_path.substr(0, cut) + "/" + std::string(name);
  const std::int64_t account = folder.account_id.value();
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto taken =
            QP_TRY(absent_when_no_rows(folder_id_by_path_excluding(db, account, new_path, folder_id)));
        if (taken) return std::unexpected(StoreError::conflict("Folder already exists"));
        const auto chars = static_cast<std::int64_t>(char_count(old_path)) + 1;
        // Moves the descendants by swapping the leading path. From "Work" to "Jobs", chars is 5:
        // rows whose first 5 characters are "Work/" match, and substr from 5 keeps "/Bills",
        // giving "Jobs/Bills". The slash in the comparison keeps "Workshop" out, and comparing
        // with substr rather than LIKE means % and _ in a name are ordinary characters.
        QP_CHECK(raw_sql(db).execute(
            "UPDATE folders SET full_path=?1 || substr(full_path,?2) WHERE account_id=?3 AND "
            "substr(full_path,1,?4)=?5",
            new_path, chars, account, chars, old_path + "/"));
        QP_CHECK(raw_sql(db).execute("UPDATE folders SET name=?1,full_path=?2 WHERE id=?3", name, new_path,
                                     folder_id));
        changes.push_back(folder_change(ChangeKind::Changed, account, folder_id));
        return {};
      });
}

std::expected<void, StoreError> delete_empty_folder(const Store& store, std::int64_t folder_id) {
  auto folder = QP_TRY(get_folder(store, folder_id));
  if (folder.role) return std::unexpected(StoreError::conflict("Role folders cannot be deleted"));
  const std::int64_t account = folder.account_id.value();
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        QP_CHECK(next_local_id(db, LocalIdKind::Folder, 0));
        // The emptiness test is part of the DELETE, so check and removal cannot drift apart. Zero
        // rows means a message or a subfolder remains, or the row is already gone.
        auto deleted = QP_TRY(raw_sql(db).execute(
            "DELETE FROM folders WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages WHERE folder_id=?1) "
            "AND NOT EXISTS(SELECT 1 FROM folders WHERE parent_id=?1)",
            folder_id));
        if (deleted == 0) return std::unexpected(StoreError::conflict("Folder is not empty"));
        changes.push_back(folder_change(ChangeKind::Removed, account, folder_id));
        return {};
      });
}

std::expected<void, StoreError> set_shared_folder_sync(const Store& store, std::int64_t folder_id,
                                                       bool enabled) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto stmt = QP_TRY(raw_sql(db).prepare(
            "SELECT account_id,owner FROM folders WHERE id=?1 AND is_shared=1 AND owner IS NOT NULL"));
        QP_CHECK(stmt.bind_all(folder_id));
        auto row = QP_TRY(stmt.step());
        if (!row) return std::unexpected(StoreError::not_found());
        auto account = stmt.get<std::int64_t>(0);
        auto owner = stmt.get<std::string>(1);
        if (!account || !owner) return std::unexpected(!account ? account.error() : owner.error());
        stmt.reset();
        if (*account < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        if (auto put = put_setting(db, shared_sync_setting_key(*account, *owner), enabled ? "true" : "false");
            !put)
          return put;
        // The choice is per owner, not per folder: all shared folders of this owner in the account
        // follow it, like the setting stored above. Enabling clears the sync token, so no earlier
        // position is resumed; disabling leaves it as it is.
        QP_CHECK(raw_sql(db).execute(
            "UPDATE folders SET is_subscribed=?3,sync_token=CASE WHEN ?3 THEN NULL ELSE sync_token END "
            "WHERE account_id=?1 AND owner=?2 AND is_shared=1",
            *account, *owner, enabled));
        changes.push_back(folder_change(ChangeKind::Changed, *account, folder_id));
        return {};
      });
}

}  // namespace quillpost_store
